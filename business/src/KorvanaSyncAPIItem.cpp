#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaSyncAPIItem.h>
#include <KorvanaBusiness/SmallTypes.h>

#include <climits>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace korvana::business {

namespace {

using sync::SyncAPIError;

std::optional<std::string> text(const api::JSONObject& dictionary, const char* key)
{
    const auto found = dictionary.find(key);
    return found != dictionary.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

std::optional<bool> flag(const api::JSONObject& dictionary, const char* key)
{
    const auto found = dictionary.find(key);
    return found != dictionary.end() && found->is_boolean() ? std::optional(found->get<bool>()) : std::nullopt;
}

std::string decoded(const std::string& sent)
{
    return removingAPIPercentEncoding(sent).value_or(sent);
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

/// The path without a leading "root" component ("root/a/b" is "a/b", "root"
/// is empty); a path that begins with "/" or another component is kept.
std::string withoutRootComponent(const std::string& path)
{
    if (path.starts_with('/')) {
        return path;
    }
    const auto parts = components(path);
    if (parts.empty() || parts.front() != "root") {
        return path;
    }
    std::string joined;
    for (std::size_t index = 1; index < parts.size(); ++index) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += parts[index];
    }
    return joined;
}

bool isPlaceableName(std::string_view name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isPlaceablePath(std::string_view path)
{
    if (path.find('\0') != std::string_view::npos) {
        return false;
    }
    for (const auto part : components(path)) {
        if (part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

/// Seconds since 1970 as a date; a value the date cannot hold (or not a
/// finite number) reads as 1970.
common::Date dateFromSeconds(double seconds)
{
    // 64-bit nanoseconds reach about 292 years either side of 1970.
    constexpr double limit = 9.0e9;
    if (!std::isfinite(seconds) || std::fabs(seconds) > limit) {
        return common::Date{};
    }
    return common::Date(std::chrono::duration_cast<common::Date::duration>(std::chrono::duration<double>(seconds)));
}

} // namespace

common::Result<SyncAPIItemFields, SyncAPIError> SyncAPIItemFields::fromAPI(const api::JSONObject& dictionary,
                                                                           const CryptoHelper& cryptoHelper)
{
    if (!dictionary.is_object() || dictionary.empty()) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, "Missing requirements"));
    }
    const auto id = text(dictionary, "id");
    const auto name = text(dictionary, "name");
    const auto path = text(dictionary, "path");
    const auto type = text(dictionary, "type");
    const auto writable = flag(dictionary, "writable");
    const auto readable = flag(dictionary, "readable");
    if (!id || id->empty() || !name || !path || !type || !writable || !readable ||
        (*type != "file" && *type != "dir" && *type != "symlink")) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, "Missing requirements"));
    }
    SyncAPIItemFields fields;
    fields.remoteIdentifier = *id;
    fields.parentRemoteIdentifier = text(dictionary, "parent_id");
    fields.name = decoded(*name);
    fields.path = withoutRootComponent(decoded(*path));
    if (!isPlaceableName(fields.name)) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, "Invalid name"));
    }
    if (!isPlaceablePath(fields.path)) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, "Invalid path"));
    }
    fields.type = *type == "file" ? sync::ItemType::file
                                  : (*type == "dir" ? sync::ItemType::directory : sync::ItemType::unknown);
    // A size no file can have (negative, or beyond 64 signed bits) is no size.
    if (const auto size = dictionary.find("size"); size != dictionary.end()) {
        if (size->is_number_unsigned()) {
            if (size->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fields.size = static_cast<std::int64_t>(size->get<std::uint64_t>());
            }
        } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
            fields.size = size->get<std::int64_t>();
        }
    }
    if (const auto mtime = dictionary.find("mtime"); mtime != dictionary.end() && mtime->is_number()) {
        fields.modificationTime = dateFromSeconds(mtime->get<double>());
    }
    fields.teamfolder = flag(dictionary, "teamfolder").value_or(false);
    if (cryptoHelper.isRootDirectory(fields.name)) {
        BusinessLog::channel(BusinessLogChannel::crypto)
            .info("Crypto Root Directory detected. Setting read/write permissions to false.");
        fields.writable = false;
        fields.readable = false;
    } else {
        fields.writable = *writable;
        fields.readable = *readable;
    }
    return fields;
}

common::Result<std::shared_ptr<const KorvanaSyncAPIItem>, SyncAPIError>
KorvanaSyncAPIItem::fromAPI(const api::JSONObject& dictionary, const CryptoHelper& cryptoHelper)
{
    auto fields = SyncAPIItemFields::fromAPI(dictionary, cryptoHelper);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    return std::make_shared<const KorvanaSyncAPIItem>(std::move(*fields));
}

KorvanaSyncAPIItemWithHash::KorvanaSyncAPIItemWithHash(SyncAPIItemFields fields, std::string nameHash,
                                                       std::string topLevelContentHash, std::string metaHash,
                                                       std::optional<std::string> metaOnlyHash)
    : fields_(std::move(fields))
    , nameHash_(std::move(nameHash))
    , topLevelContentHash_(std::move(topLevelContentHash))
    , metaHash_(std::move(metaHash))
    , metaOnlyHash_(std::move(metaOnlyHash))
{
}

common::Result<std::shared_ptr<const KorvanaSyncAPIItemWithHash>, SyncAPIError>
KorvanaSyncAPIItemWithHash::fromAPI(const api::JSONObject& dictionary, const CryptoHelper& cryptoHelper)
{
    const bool isObject = dictionary.is_object() && !dictionary.empty();
    const auto nameHash = isObject ? text(dictionary, "nhash") : std::nullopt;
    const auto contentHash = isObject ? text(dictionary, "chash") : std::nullopt;
    const auto metaHash = isObject ? text(dictionary, "mhash") : std::nullopt;
    if (!nameHash || !contentHash || !metaHash) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, "Cannot find all required hashes"));
    }
    auto fields = SyncAPIItemFields::fromAPI(dictionary, cryptoHelper);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    return std::make_shared<const KorvanaSyncAPIItemWithHash>(std::move(*fields), *nameHash, *contentHash, *metaHash,
                                                              text(dictionary, "mohash"));
}

std::shared_ptr<const KorvanaSyncAPIItemWithHash>
KorvanaSyncAPIItemWithHash::unsupported(const api::JSONObject& dictionary, const std::string& parentRemoteIdentifier)
{
    if (!dictionary.is_object()) {
        return nullptr;
    }
    const auto id = text(dictionary, "id");
    if (!id || id->empty() || id->find('\0') != std::string::npos) {
        return nullptr;
    }
    SyncAPIItemFields fields;
    fields.remoteIdentifier = *id;
    fields.parentRemoteIdentifier = parentRemoteIdentifier;
    if (const auto name = text(dictionary, "name")) {
        if (auto plain = decoded(*name); isPlaceableName(plain)) {
            fields.name = std::move(plain);
        }
    }
    // No local path is ever looked up with a ".." component.
    fields.path = "../" + *id;
    fields.type = sync::ItemType::unknown;
    return std::make_shared<const KorvanaSyncAPIItemWithHash>(
        std::move(fields), text(dictionary, "nhash").value_or(""), text(dictionary, "chash").value_or(""),
        text(dictionary, "mhash").value_or(""), text(dictionary, "mohash"));
}

std::string KorvanaSyncAPIItemWithHash::description() const
{
    return "KorvanaSyncAPIItemWithHash(id: " + fields_.remoteIdentifier + ", path: " + fields_.path +
           ", nhash: " + nameHash_ + ", chash: " + topLevelContentHash_ + ", mhash: " + metaHash_ + ")";
}

} // namespace korvana::business
