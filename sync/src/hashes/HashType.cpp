/*
 * Converts hash types and locations to and from their stored texts, and between HashType and the
 * narrower ContentHashType. Types go both ways through one shared table, locations through
 * separate functions, and input that is not recognised becomes unknown instead of raising an
 * error.
 */
#include <KorvanaSync/hashes/HashType.h>

#include <array>
#include <utility>

namespace korvana::sync {

namespace {

// Both directions scan this table, so a type added here is written and read alike. The array size
// must grow with it, and one set too large would add entries with an empty code.
constexpr std::array<std::pair<HashType, std::string_view>, 7> hashTypeCodes{{
    {HashType::filePartialContentHash, "f_partial_chash"},
    {HashType::fileTopLevelContentHash, "f_top_level_chash"},
    {HashType::fileMetaHash, "f_mhash"},
    {HashType::directoryContentHash, "d_chash"},
    {HashType::directoryMetaHash, "d_mhash"},
    {HashType::directoryMetaOnlyHash, "d_mohash"},
    {HashType::unknown, "unknown"},
}};

} // namespace

std::string_view toStoredString(HashType type) noexcept
{
    for (const auto& [candidate, code] : hashTypeCodes) {
        if (candidate == type) {
            return code;
        }
    }
    return "unknown";
}

HashType hashTypeFromStoredString(std::string_view text) noexcept
{
    for (const auto& [type, code] : hashTypeCodes) {
        if (code == text) {
            return type;
        }
    }
    return HashType::unknown;
}

std::string_view toStoredString(HashLocation location) noexcept
{
    switch (location) {
    case HashLocation::local: return "local";
    case HashLocation::remote: return "remote";
    case HashLocation::unknown: return "unkown";
    }
    return "unkown";
}

HashLocation hashLocationFromStoredString(std::string_view text) noexcept
{
    // Only the exact lower-case texts match; everything else reads as unknown, including what
    // toStoredString writes for that value.
    if (text == "local") {
        return HashLocation::local;
    }
    if (text == "remote") {
        return HashLocation::remote;
    }
    return HashLocation::unknown;
}

std::string_view toString(HashLocation location) noexcept
{
    switch (location) {
    case HashLocation::local: return "local";
    case HashLocation::remote: return "remote";
    case HashLocation::unknown: return "unknown";
    }
    // Reached only when the value is none of the enumerators, for instance after a cast from an
    // integer.
    return "unknown";
}

HashType toHashType(ContentHashType type) noexcept
{
    switch (type) {
    case ContentHashType::partial: return HashType::filePartialContentHash;
    case ContentHashType::topLevel: return HashType::fileTopLevelContentHash;
    case ContentHashType::unknown: return HashType::unknown;
    }
    return HashType::unknown;
}

ContentHashType toContentHashType(HashType type) noexcept
{
    switch (type) {
    case HashType::filePartialContentHash: return ContentHashType::partial;
    case HashType::fileTopLevelContentHash: return ContentHashType::topLevel;
    // The file meta hash and the directory types have no counterpart here, so converting one and
    // then back through toHashType yields unknown.
    default: return ContentHashType::unknown;
    }
}

} // namespace korvana::sync
