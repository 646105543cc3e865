#pragma once

#include <string_view>

namespace korvana::sync {

/// The kind of a stored hash; its stored text is the `type` column of both
/// hash tables.
enum class HashType {
    filePartialContentHash,  // "f_partial_chash"
    fileTopLevelContentHash, // "f_top_level_chash"
    fileMetaHash,            // "f_mhash"
    directoryContentHash,    // "d_chash"
    directoryMetaHash,       // "d_mhash"
    directoryMetaOnlyHash,   // "d_mohash"
    unknown,                 // "unknown"
};

/// Which side a hash describes; its stored text is the `lr` column.
enum class HashLocation {
    local,   // "local"
    remote,  // "remote"
    unknown, // "unkown" (six letters, as the database has always stored it)
};

/// The role of a node of a file content hash tree.
enum class ContentHashType { partial, topLevel, unknown };

std::string_view toStoredString(HashType type) noexcept;
/// Exact match of a stored code; any other text (an upper-case code too) is `unknown`.
HashType hashTypeFromStoredString(std::string_view text) noexcept;

std::string_view toStoredString(HashLocation location) noexcept;
/// "local" and "remote" give those sides; every other text is `unknown`.
HashLocation hashLocationFromStoredString(std::string_view text) noexcept;
/// The case name ("local", "remote", "unknown") for log texts.
std::string_view toString(HashLocation location) noexcept;

HashType toHashType(ContentHashType type) noexcept;
/// The two content-tree types map back; every other type is `unknown`.
ContentHashType toContentHashType(HashType type) noexcept;

} // namespace korvana::sync
