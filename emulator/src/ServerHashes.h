#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvana::emulator {

// The hashes the service hands out with its items, computed the way the
// desktop client computes its own side, so that a difference in either
// implementation shows up as a mismatch. All texts are 40 lowercase
// hexadecimal digits; the zero hash (forty "0") stands for no content.
namespace hashes {

using Digest = std::array<std::uint8_t, 20>;

inline constexpr std::uint64_t kBlockSize = 4096; // a level-0 block
inline constexpr std::uint64_t kFanOut = 256;     // children of every higher node
extern const std::string kZeroHash;

Digest sha1(const void* bytes, std::size_t length);
std::string hex(const Digest& digest);
// The 20 bytes of a 40-digit text (either case); absent for anything else.
std::optional<Digest> digestOf(const std::string& text);
// The sum of the digests as 160-bit big-endian numbers, modulo 2^160.
void addInto(Digest& sum, const Digest& digest);

// SHA-1 of the name in Unicode normalisation form C (the service's own rule).
std::string nameHash(const std::string& name);
Digest nameDigest(const std::string& name);
// SHA-1 of name-hash bytes, the size and the whole seconds of the
// modification time, both 64-bit little-endian (36 bytes).
std::string fileMetaHash(const std::string& nameHash, std::int64_t size, std::int64_t mtime);
Digest fileMetaDigest(const Digest& nameDigest, std::int64_t size, std::int64_t mtime);
// SHA-1 of name-hash bytes and the whole seconds, 64-bit little-endian (28 bytes).
std::string directoryMetaHash(const std::string& nameHash, std::int64_t mtime);
Digest directoryMetaDigest(const Digest& nameDigest, std::int64_t mtime);
// The sum of the children's content and meta digests; the zero hash for a
// directory without children. A malformed child text counts as zero.
std::string directoryContentHash(const std::vector<std::string>& contentHashes,
                                 const std::vector<std::string>& metaHashes);

// Top level of the content tree of a file of `size` bytes: 0 up to 4096
// bytes, else the smallest L with 4096 * 256^L >= size.
unsigned topLevel(std::uint64_t size);

// The content tree of one stored file: the node texts of every level from 1
// to the top (index 0 holds level 1), or, for a top level 0, the single
// level-0 node. Level-0 nodes below a higher top are not kept; `levelZero`
// reads them again when asked for.
struct FileHashTree {
    unsigned top = 0;
    std::vector<std::vector<std::string>> levels;
    std::string topHash;
};

// Reads the file 4096 bytes at a time; absent when it cannot be read.
std::optional<FileHashTree> computeFileHashTree(const std::filesystem::path& file, std::uint64_t size);
// The level-0 node texts of blocks [first, last] of the file (blocks past the
// end are zero blocks).
std::optional<std::vector<std::string>> levelZero(const std::filesystem::path& file, std::uint64_t first,
                                                  std::uint64_t last);

} // namespace hashes
} // namespace korvana::emulator
