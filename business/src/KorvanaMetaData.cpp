/*
 * Reads item metadata out of server JSON and offers sizes and hashes over it. The readers in the
 * record namespace return an empty optional for a missing key, a wrong type or a value out of
 * range, so callers test presence instead of catching exceptions. KorvanaMetaData::fromAPI builds
 * on them and decides which gaps are tolerated for which kind of record. The hash functions chain,
 * with the metadata hash folding in the hashes of the permissions and of the item hash container.
 */
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/SmallTypes.h>

#include "HashCombine.h"
#include "ItemRecordReading.h"

#include <cmath>
#include <functional>
#include <limits>

namespace korvana::business {

namespace record {

std::string described(const nlohmann::json& record)
{
    // The limit counts bytes of the dumped text, before the ellipsis is added. The replace handler
    // keeps invalid UTF-8 from making dump throw.
    constexpr std::size_t limit = 2048;
    std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > limit) {
        text.resize(limit);
        text += "…";
    }
    return text;
}

std::optional<std::string> text(const nlohmann::json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<bool> flag(const nlohmann::json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

std::optional<std::int64_t> integer(const nlohmann::json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    // Accepts whole numbers only, so 12.0 is refused although number() takes it; the range check
    // is left to number().
    return number(record, key);
}

std::optional<std::int64_t> number(const nlohmann::json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number()) {
        return std::nullopt;
    }
    // Unsigned values come first because is_number_integer() holds for them too, and reading one
    // above the signed maximum as int64 would wrap.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    // Fractions are cut toward zero: 12.9 gives 12 and -0.5 gives 0.
    const double value = std::trunc(found->get<double>());
    // 2^63 is the first double outside the range; -2^63 is inside it.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::string> decodedText(const nlohmann::json& record, const char* key)
{
    const auto raw = text(record, key);
    if (!raw) {
        return std::nullopt;
    }
    return removingAPIPercentEncoding(*raw);
}

} // namespace record

std::size_t AccessPermission::hashValue() const noexcept
{
    std::size_t seed = 0;
    combineHash(seed, isReadable ? 1 : 0);
    combineHash(seed, isWritable ? 1 : 0);
    combineHash(seed, static_cast<std::size_t>(octalRepresentation()));
    return seed;
}

const KorvanaMetaData& KorvanaMetaData::directoryDefault()
{
    static const KorvanaMetaData metaData{std::chrono::sys_seconds{}, 0, AccessPermission{true, true}, std::nullopt};
    return metaData;
}

std::optional<KorvanaMetaData> KorvanaMetaData::fromAPI(const nlohmann::json& record, RecordKind kind)
{
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto readable = record::flag(record, "readable");
    const auto writable = record::flag(record, "writable");
    auto mtime = record::integer(record, "mtime");
    auto size = record::number(record, "size");
    // A directory may lack a usable time or size, which then become -1; a file without them is
    // rejected below. The two permission flags are required for both kinds.
    if (kind == RecordKind::directory) {
        mtime = mtime.value_or(-1);
        size = size.value_or(-1);
    }
    if (!readable || !writable || !mtime || !size) {
        return std::nullopt;
    }
    return KorvanaMetaData{std::chrono::sys_seconds{std::chrono::seconds{*mtime}}, *size,
                           AccessPermission{*readable, *writable}, ItemHashContainer::fromAPI(&record)};
}

std::int64_t KorvanaMetaData::decryptedSize() const noexcept
{
    constexpr std::int64_t block = 4096;
    constexpr std::int64_t mac = 32;
    if (size <= 0) {
        return 0;
    }
    // Each block of 4096 bytes holds 32 that are not content. For size 5000: one full block, rest
    // 904, so 4064 + 872 = 4936. A rest shorter than 32 bytes counts negative, so size 20 gives
    // -12 and is returned as 0.
    const std::int64_t full = size / block;
    const std::int64_t rest = size - full * block;
    const std::int64_t plain = full * (block - mac) + (rest > 0 ? rest - mac : 0);
    return plain < 0 ? 0 : plain;
}

std::size_t KorvanaMetaData::hashValue() const noexcept
{
    std::size_t seed = 0;
    combineHash(seed, std::hash<std::int64_t>{}(modificationDate.time_since_epoch().count()));
    combineHash(seed, std::hash<std::int64_t>{}(size));
    combineHash(seed, permissions.hashValue());
    // The 1 or 0 mixed in marks whether a container is present, apart from whatever its own hash
    // is.
    if (itemHashContainer) {
        combineHash(seed, 1);
        combineHash(seed, itemHashContainer->hashValue());
    } else {
        combineHash(seed, 0);
    }
    return seed;
}

} // namespace korvana::business
