/*
 * Turns JSON dictionaries that describe remote items into checked, shared, read-only item objects.
 * The raw entries are taken out of the dictionary first, then checked and brought into one form,
 * and the root directory rule comes last, so it overrides the permissions that were sent. Failures
 * travel back as return values: the inner checks give a short message, and the public factories
 * wrap it in a deserialization error together with the dictionary. The variant with hashes takes
 * the same route and also has a fallback that builds a placeholder from little more than an
 * identifier.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaSyncAPIItem.h>
#include <KorvanaBusiness/SmallTypes.h>

#include <KorvanaSync/core/PathSafety.h>

#include "SyncAnswerReading.h"

#include <climits>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace korvana::business {

namespace {

using sync::SyncAPIError;

// A missing key and a value of another type both give no value, so callers handle them alike.
std::optional<std::string> text(const api::JSONObject& dictionary, const char* key)
{
    const auto found = dictionary.find(key);
    return found != dictionary.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

/// Percent-decoded once; as sent when that fails. A text without an escape
/// that is UTF-8 already is its own decoding.
std::string decoded(std::string sent)
{
    if (sent.find('%') == std::string::npos && sync::isValidUTF8(sent)) {
        return sent;
    }
    // `sent` is passed without being moved, so it is still whole when decoding fails and can be
    // returned as it came.
    auto plain = removingAPIPercentEncoding(sent);
    return plain ? std::move(*plain) : std::move(sent);
}

/// Calls `visit` with each non-empty component of `path`, in order.
template <class Visit>
void forEachComponent(std::string_view path, Visit&& visit)
{
    std::size_t start = 0;
    // The bound is inclusive because a trailing slash leaves `start` equal to the size. For
    // "a//b/" the visits are "a" and "b": the empty part at 2 is skipped, and the pass with start
    // 5 finds no slash and ends the loop.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) {
            visit(path.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
}

// The parts are views into the storage behind `path`, so that text must outlive them and stay
// unchanged while they are used.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    forEachComponent(path, [&](std::string_view part) { parts.push_back(part); });
    return parts;
}

/// The path without a leading "root" component ("root/a/b" is "a/b", "root"
/// is empty); a path that begins with "/" or another component is kept.
std::string withoutRootComponent(std::string path)
{
    if (path.starts_with('/')) {
        return path;
    }
    const auto parts = components(path);
    // The whole first component is compared, so "rootfolder/a" is kept. An empty path has no parts
    // and must leave here before front() is called.
    if (parts.empty() || parts.front() != "root") {
        return path;
    }
    std::string joined;
    // Joining anew also drops repeated and trailing slashes: "root//a/b/" becomes "a/b". Paths
    // returned earlier keep their slashes as they were.
    for (std::size_t index = 1; index < parts.size(); ++index) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += parts[index];
    }
    return joined;
}

// Accepts a name only if it can be one single directory entry. The NAME_MAX limit counts bytes, so
// a character that takes several bytes in UTF-8 uses up more than one.
bool isPlaceableName(std::string_view name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Refuses paths with a component that would stay in place or climb upwards, such as "a/../b". An
// empty path passes, which is what "root" turns into. Lengths are not checked here.
bool isPlaceablePath(std::string_view path)
{
    bool placeable = path.find('\0') == std::string_view::npos;
    // The visitor cannot stop the walk, so the flag is combined with && to stay false once a bad
    // component was seen.
    forEachComponent(path, [&](std::string_view part) { placeable = placeable && part != "." && part != ".."; });
    return placeable;
}

/// Seconds since 1970 as a date; a value the date cannot hold (or not a
/// finite number) reads as 1970.
common::Date dateFromSeconds(double seconds)
{
    // 64-bit nanoseconds reach about 292 years either side of 1970.
    constexpr double limit = 9.0e9;
    // The test must come before the cast, since converting a floating-point value that does not
    // fit the integer type is undefined. The limit of 9.0e9 seconds is 9.0e18 nanoseconds, just
    // below the 64-bit maximum of about 9.22e18.
    if (!std::isfinite(seconds) || std::fabs(seconds) > limit) {
        return common::Date{};
    }
    return common::Date(std::chrono::duration_cast<common::Date::duration>(std::chrono::duration<double>(seconds)));
}

} // namespace

// Checks the entries and moves their strings into the result, so `entries` must not be read again
// after the call. Name and path are checked after decoding, which means an escaped separator is
// seen too: "a%2Fb" becomes "a/b" and is refused as a name.
common::Result<SyncAPIItemFields, const char*> checkedItemFields(SyncAPIItemEntries& entries)
{
    // The dereferences below rely on this test. Parent, size, time and team folder flag are not
    // required and may be absent. Nothing has been moved yet when it fails.
    if (!entries.id || entries.id->empty() || !entries.name || !entries.path || !entries.type || !entries.writable ||
        !entries.readable || (*entries.type != "file" && *entries.type != "dir" && *entries.type != "symlink")) {
        return std::unexpected("Missing requirements");
    }
    SyncAPIItemFields fields;
    fields.remoteIdentifier = std::move(*entries.id);
    fields.parentRemoteIdentifier = std::move(entries.parentId);
    fields.name = decoded(std::move(*entries.name));
    // Decoding comes before the prefix is removed, so "root%2Fa" ends as "a" just like "root/a".
    fields.path = withoutRootComponent(decoded(std::move(*entries.path)));
    if (!isPlaceableName(fields.name)) {
        return std::unexpected("Invalid name");
    }
    if (!isPlaceablePath(fields.path)) {
        return std::unexpected("Invalid path");
    }
    // A symlink passes the check above but is kept as unknown, so it is reported as an item rather
    // than as an error.
    fields.type = *entries.type == "file" ? sync::ItemType::file
                                          : (*entries.type == "dir" ? sync::ItemType::directory : sync::ItemType::unknown);
    fields.size = entries.size;
    // Without a time the field keeps its initial value, while a time that is out of range becomes
    // 1970.
    if (entries.seconds) {
        fields.modificationTime = dateFromSeconds(*entries.seconds);
    }
    fields.teamfolder = entries.teamfolder.value_or(false);
    fields.writable = *entries.writable;
    fields.readable = *entries.readable;
    return fields;
}

common::Result<SyncAPIItemFields, SyncAPIError> SyncAPIItemFields::fromAPI(const api::JSONObject& dictionary,
                                                                           const CryptoHelper& cryptoHelper)
{
    // Anything but a filled object is refused before the entries are read, with the same message
    // as an object that lacks a required entry.
    if (!dictionary.is_object() || dictionary.empty()) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, "Missing requirements"));
    }
    auto entries = SyncAPIItemEntries::of(dictionary);
    auto fields = checkedItemFields(entries);
    if (!fields) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, fields.error()));
    }
    fields->applyRootDirectoryRule(cryptoHelper);
    // The local result has another error type than the function returns, so the value is moved out
    // explicitly.
    return std::move(*fields);
}

// Matches on the name alone, so the name must already be decoded. The rule only takes permissions
// away and may be applied twice without further effect.
void SyncAPIItemFields::applyRootDirectoryRule(const CryptoHelper& cryptoHelper)
{
    if (cryptoHelper.isRootDirectory(name)) {
        BusinessLog::channel(BusinessLogChannel::crypto)
            .info("Crypto Root Directory detected. Setting read/write permissions to false.");
        writable = false;
        readable = false;
    }
}

common::Result<std::shared_ptr<const KorvanaSyncAPIItem>, SyncAPIError>
KorvanaSyncAPIItem::fromAPI(const api::JSONObject& dictionary, const CryptoHelper& cryptoHelper)
{
    // The root directory rule has already run inside this call, so it is not repeated before the
    // item is made.
    auto fields = SyncAPIItemFields::fromAPI(dictionary, cryptoHelper);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    return std::make_shared<const KorvanaSyncAPIItem>(std::move(*fields));
}

// Serves callers that already hold fields. The rule is applied here because such fields need not
// have passed through fromAPI.
std::shared_ptr<const KorvanaSyncAPIItem> KorvanaSyncAPIItem::fromFields(SyncAPIItemFields fields,
                                                                         const CryptoHelper& cryptoHelper)
{
    fields.applyRootDirectoryRule(cryptoHelper);
    return std::make_shared<const KorvanaSyncAPIItem>(std::move(fields));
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
    // An empty dictionary has none of the hashes, which are looked for first.
    auto entries = dictionary.empty() ? SyncAPIItemEntries{} : SyncAPIItemEntries::of(dictionary);
    auto fields = checkedItemWithHashFields(entries);
    if (!fields) {
        return std::unexpected(SyncAPIError::deserialization(dictionary, fields.error()));
    }
    // fromFields applies the root directory rule, so it does not appear in this method.
    return fromFields(std::move(*fields), cryptoHelper);
}

std::shared_ptr<const KorvanaSyncAPIItemWithHash>
KorvanaSyncAPIItemWithHash::fromFields(SyncAPIItemWithHashFields fields, const CryptoHelper& cryptoHelper)
{
    fields.fields.applyRootDirectoryRule(cryptoHelper);
    return std::make_shared<const KorvanaSyncAPIItemWithHash>(std::move(fields.fields), std::move(fields.nameHash),
                                                              std::move(fields.topLevelContentHash),
                                                              std::move(fields.metaHash),
                                                              std::move(fields.metaOnlyHash));
}

std::shared_ptr<const KorvanaSyncAPIItemWithHash>
KorvanaSyncAPIItemWithHash::unsupported(const api::JSONObject& dictionary, const std::string& parentRemoteIdentifier)
{
    if (!dictionary.is_object()) {
        return nullptr;
    }
    const auto id = text(dictionary, "id");
    // The identifier becomes part of the path below, so an embedded null character is refused as
    // well.
    if (!id || id->empty() || id->find('\0') != std::string::npos) {
        return nullptr;
    }
    SyncAPIItemFields fields;
    fields.remoteIdentifier = *id;
    fields.parentRemoteIdentifier = parentRemoteIdentifier;
    if (const auto name = text(dictionary, "name")) {
        // A name that cannot be placed is left out and does not make the whole item fail.
        if (auto plain = decoded(*name); isPlaceableName(plain)) {
            fields.name = std::move(plain);
        }
    }
    // No local path is ever looked up with a ".." component.
    fields.path = "../" + *id;
    fields.type = sync::ItemType::unknown;
    // Three missing hashes become empty strings, but a missing "mohash" stays absent.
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
