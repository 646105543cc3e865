#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvana::sync {

/// One node of a file's content hash tree as the server reports it: its level,
/// its block number within that level and its hash text exactly as sent.
struct SyncFileContentHash {
    std::uint64_t hashLevel = 0;
    std::uint64_t blockNumber = 0;
    std::string string;

    friend bool operator==(const SyncFileContentHash&, const SyncFileContentHash&) = default;
};

/// The server's answer to a file-hash request: the file's top node and the
/// nodes of the requested level within the requested range, in server order.
struct SyncFileContentHashContainer {
    SyncFileContentHash topLevelHash;
    std::vector<SyncFileContentHash> hashes;
};

} // namespace korvana::sync
