/*
 * Shared, stateless steps behind the hash records. For a meta hash, wholeSeconds reduces a
 * floating-point time, nameHashBytes parses the name hash and metaHashString digests the result;
 * the summary functions instead turn an already stored text into bytes or normalised text.
 */
#include "HashRecordSupport.h"

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/hashes/HashError.h>

#include <KorvanaCommon/Sha1.h>

#include <array>
#include <cmath>
#include <vector>

namespace korvana::sync::detail {

std::optional<std::int64_t> wholeSeconds(double secondsSince1970) noexcept
{
    // 2^63 is exact as a double; every finite value in [-2^63, 2^63) truncates
    // to a representable signed 64-bit number.
    constexpr double limit = 9223372036854775808.0;
    // The check must come before the cast, since converting a non-finite or out-of-range double to
    // an integer is undefined. The lower bound itself is let through because -2^63 fits, while
    // 2^63 does not.
    if (!std::isfinite(secondsSince1970) || secondsSince1970 >= limit || secondsSince1970 < -limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::trunc(secondsSince1970));
}

common::Result<HashBytes, HashError> nameHashBytes(std::string_view nameHash)
{
    if (auto bytes = common::transformSHA1ToBytes(nameHash)) {
        return std::move(*bytes);
    }
    return std::unexpected(HashError::invalidHashFormat("Cannot generate metaHash: Wrong nameHash format"));
}

std::string metaHashString(const HashBytes& nameHash, std::initializer_list<std::int64_t> numbers)
{
    std::vector<std::uint8_t> input(nameHash.begin(), nameHash.end());
    for (const std::int64_t number : numbers) {
        // Two's complement, least significant byte first.
        auto value = static_cast<std::uint64_t>(number);
        // 258 is appended as 2, 1 and six zeros, and -1 as eight bytes of 0xFF. The fixed width
        // keeps neighbouring numbers from running into each other.
        for (int index = 0; index < 8; ++index) {
            input.push_back(static_cast<std::uint8_t>(value & 0xFFU));
            value >>= 8U;
        }
    }
    return common::sha1String(std::span<const std::uint8_t>(input));
}

std::string lowercased(std::string_view text)
{
    std::string result(text);
    for (char& character : result) {
        // A plain range test leaves digits alone and does not depend on the locale, as tolower
        // would.
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return result;
}

common::Result<HashBytes, HashError> summaryHashBytes(const std::string& hashString)
{
    if (hashString.empty()) {
        return KorvanaSync::Hash::emptyDataContentHashBytes();
    }
    if (auto bytes = common::transformSHA1ToBytes(hashString)) {
        return std::move(*bytes);
    }
    return std::unexpected(HashError::invalidHashFormat("Cannot transform " + hashString + " into bytes"));
}

std::string summaryHashString(const std::string& hashString)
{
    return hashString.empty() ? std::string(zeroHash) : lowercased(hashString);
}

} // namespace korvana::sync::detail
