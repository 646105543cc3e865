#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

namespace korvana::platform {

/// The body of an upload: bytes held in memory, or a file (or a byte range of
/// it) streamed from disk in chunks and never loaded whole. A re-send reads
/// the bytes or the file again from the start of the range.
struct HttpUploadSource {
    struct File {
        std::filesystem::path path;
        std::uint64_t offset = 0;
        /// None: up to the end of the file.
        std::optional<std::uint64_t> length;
    };

    std::variant<std::vector<std::uint8_t>, File> payload;

    static HttpUploadSource bytes(std::vector<std::uint8_t> data) { return {std::move(data)}; }
    static HttpUploadSource file(std::filesystem::path path, std::uint64_t offset = 0,
                                 std::optional<std::uint64_t> length = std::nullopt)
    {
        return {File{std::move(path), offset, length}};
    }
};

} // namespace korvana::platform
