#pragma once

namespace korvana::emulator {

// What the service reports of an item for one user, and enforces: a
// directory that is not writable refuses every write into it (create, upload,
// rename or move within, into or out of it, copy into it, delete from it)
// with 403.
struct ItemFlags {
    bool readable = true;
    bool writable = true;
    bool teamfolder = false;
};

} // namespace korvana::emulator
