/*
 * Unpacks a stored ZIP file into a directory of the same user and answers with the files it
 * stored. The request is checked first, then entries are taken one by one in archive order: the
 * directories on an entry's path are created, its data is decompressed into a temporary file, and
 * storage is given that file. The first entry that fails ends the request with an error, and
 * nothing here undoes what earlier entries created.
 */
#include "Routes.h"

#include <minizip/unzip.h>

#include <fstream>
#include <vector>

namespace korvana::emulator {
namespace {

// Lets a `unique_ptr` own the minizip handle, so each early return below closes the archive.
struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};

} // namespace

// "path" (or "pid") names a ZIP file, "dst" the directory (path) to unpack it
// into, "exists" what to do with a name that is taken ("override" or "all"
// replace it, "autoname"; absent: the clash is refused). Answers {"done": [items]} with
// every unpacked file; directories are made as needed.
ApiResponse inflateArchive(ServiceState& state, const Call& call) {
    const auto archive = addressedItem(state.storage, call.owner, call.request);
    if (!archive) return fromError(archive.error());
    if (archive->isDirectory) return errorResponse(400, "Bad Request: not a file");
    const auto destination = addressedDirectory(state.storage, call.owner, call.request, "dst_id", "dst");
    if (!destination) return fromError(destination.error());
    const auto exists = parameter(call.request, "exists");
    // "all" is translated here; other values, and an absent one, go to `parseOnExist`, and an
    // empty result from it is refused with 400.
    const auto onExist = exists == "all" ? std::optional<OnExist>(OnExist::overwrite) : parseOnExist(exists);
    if (!onExist) return errorResponse(400, "Bad Request: invalid exists");

    std::unique_ptr<void, ZipCloser> zip(unzOpen64(state.storage.blobPath(archive->id).c_str()));
    if (!zip) return errorResponse(415, "Unsupported Media Type: not a ZIP archive");

    nlohmann::json done = nlohmann::json::array();
    for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK; status = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        std::vector<char> nameBuffer(4096);
        if (unzGetCurrentFileInfo64(zip.get(), &info, nameBuffer.data(), static_cast<uLong>(nameBuffer.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            return errorResponse(422, "Unprocessable Entity: broken archive");
        }
        const std::string entry(nameBuffer.data());
        const bool isDirectory = !entry.empty() && entry.back() == '/';
        // Walk (and create) the directories of the entry's path below the destination.
        std::vector<std::string> parts;
        // Empty pieces are dropped: "a//b.txt" gives "a" and "b.txt", and "a/" gives only "a".
        for (std::size_t start = 0; start < entry.size();) {
            auto end = entry.find('/', start);
            if (end == std::string::npos) end = entry.size();
            if (end > start) parts.push_back(entry.substr(start, end - start));
            start = end + 1;
        }
        // An entry such as "/" has no parts; without this, `parts.size() - 1` would wrap around
        // and `parts.back()` would read an empty vector.
        if (parts.empty()) continue;
        std::string parentId = destination->id;
        // "a/b/c.txt" walks two directories and leaves "c.txt" as the file; "a/b/" walks two as
        // well and ends there.
        const std::size_t directoryParts = isDirectory ? parts.size() : parts.size() - 1;
        for (std::size_t i = 0; i < directoryParts; ++i) {
            // An existing directory is kept; the archive's content goes into it.
            const auto created = state.storage.createDirectory(call.owner, parentId, parts[i], std::nullopt,
                                                               OnExist::overwrite);
            if (!created) return fromError(created.error());
            parentId = created->id;
        }
        if (isDirectory) continue;

        if (unzOpenCurrentFile(zip.get()) != UNZ_OK) return errorResponse(422, "Unprocessable Entity: broken archive");
        const auto temporary = state.storage.newTemporaryPath();
        {
            // The inner block closes the stream, which flushes its buffered data before
            // `storeFile` is given the path.
            std::ofstream out(temporary, std::ios::binary);
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const int got = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
                if (got < 0) {
                    unzCloseCurrentFile(zip.get());
                    std::filesystem::remove(temporary);
                    return errorResponse(422, "Unprocessable Entity: broken archive");
                }
                if (got == 0) break;
                out.write(buffer.data(), got);
            }
        }
        unzCloseCurrentFile(zip.get());
        const auto stored =
            state.storage.storeFile(call.owner, parentId, parts.back(), std::nullopt, *onExist, false, temporary);
        // Runs before the result is checked, so removal is attempted on success and failure alike;
        // the error code keeps a failed removal from throwing.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (!stored) return fromError(stored.error());
        done.push_back(itemJson(state.storage, *stored));
    }
    return jsonResponse({{"done", done}});
}

} // namespace korvana::emulator
