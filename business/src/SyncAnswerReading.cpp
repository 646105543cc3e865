/*
 * Reads sync answers straight from their bytes, for a single item or a page of a listing, without
 * first building a JSON tree of the whole body. Known keys are collected in SyncAPIItemEntries,
 * whether from the scanner through read() or from a parsed dictionary through of(), and both ways
 * must give the same entries. The checked functions then turn entries into item fields. A reader's
 * read() returns false and leaves nothing to take when it cannot use the body; after success,
 * take() hands the result out once.
 */
#include "SyncAnswerReading.h"

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/JSONScanner.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace korvana::business {

namespace {

using platform::JSONNumber;
using platform::JSONScanner;

// An entry is a text, a flag or a number. A new text or flag must also be added to itemTextEntry()
// or itemFlagEntry(): what neither of them knows is treated as a number, and setNumberEntry()
// writes every number but size into seconds.
enum class ItemEntry {
    id,
    name,
    path,
    type,
    parentId,
    writable,
    readable,
    teamfolder,
    size,
    seconds,
    nameHash,
    contentHash,
    metaHash,
    metaOnlyHash,
    none,
};

ItemEntry itemEntryOf(std::string_view key) noexcept
{
    static constexpr std::pair<std::string_view, ItemEntry> keys[] = {
        {"id", ItemEntry::id},
        {"name", ItemEntry::name},
        {"path", ItemEntry::path},
        {"type", ItemEntry::type},
        {"parent_id", ItemEntry::parentId},
        {"writable", ItemEntry::writable},
        {"readable", ItemEntry::readable},
        {"teamfolder", ItemEntry::teamfolder},
        {"size", ItemEntry::size},
        {"mtime", ItemEntry::seconds},
        {"nhash", ItemEntry::nameHash},
        {"chash", ItemEntry::contentHash},
        {"mhash", ItemEntry::metaHash},
        {"mohash", ItemEntry::metaOnlyHash},
    };
    for (const auto& [name, entry] : keys) {
        if (name == key) {
            return entry;
        }
    }
    return ItemEntry::none;
}

// Null means the entry is no text; callers then try itemFlagEntry() and take what remains as a
// number.
std::optional<std::string>* itemTextEntry(SyncAPIItemEntries& entries, ItemEntry entry) noexcept
{
    switch (entry) {
    case ItemEntry::id: return &entries.id;
    case ItemEntry::name: return &entries.name;
    case ItemEntry::path: return &entries.path;
    case ItemEntry::type: return &entries.type;
    case ItemEntry::parentId: return &entries.parentId;
    case ItemEntry::nameHash: return &entries.nameHash;
    case ItemEntry::contentHash: return &entries.contentHash;
    case ItemEntry::metaHash: return &entries.metaHash;
    case ItemEntry::metaOnlyHash: return &entries.metaOnlyHash;
    default: return nullptr;
    }
}

std::optional<bool>* itemFlagEntry(SyncAPIItemEntries& entries, ItemEntry entry) noexcept
{
    switch (entry) {
    case ItemEntry::writable: return &entries.writable;
    case ItemEntry::readable: return &entries.readable;
    case ItemEntry::teamfolder: return &entries.teamfolder;
    default: return nullptr;
    }
}

/// A size no file can have (negative, or beyond 64 signed bits) is no size.
std::optional<std::int64_t> listedFileSize(const JSONNumber& number) noexcept
{
    switch (number.type) {
    case JSONNumber::Type::unsignedInteger:
        // 9223372036854775807 is the largest size that passes; one more would turn negative in the
        // cast.
        if (number.unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number.unsignedValue);
        }
        return std::nullopt;
    case JSONNumber::Type::integer:
        return number.integerValue >= 0 ? std::optional(number.integerValue) : std::nullopt;
    // Even a whole value written as 12.0 counts as no size.
    case JSONNumber::Type::floating: return std::nullopt;
    }
    return std::nullopt;
}

/// The size or the time of a number entry; none for a value that is no number.
void setNumberEntry(SyncAPIItemEntries& entries, ItemEntry entry, const std::optional<JSONNumber>& number)
{
    if (entry == ItemEntry::size) {
        entries.size = number ? listedFileSize(*number) : std::nullopt;
    } else {
        entries.seconds = number ? std::optional(number->asDouble()) : std::nullopt;
    }
}

std::optional<JSONNumber> itemNumberOf(const api::JSONValue& value)
{
    // Must come first, because is_number_integer() is true for unsigned values as well and a value
    // above the signed range would then be read as a signed one.
    if (value.is_number_unsigned()) {
        return JSONNumber{JSONNumber::Type::unsignedInteger, value.get<std::uint64_t>(), 0, 0};
    }
    if (value.is_number_integer()) {
        return JSONNumber{JSONNumber::Type::integer, 0, value.get<std::int64_t>(), 0};
    }
    if (value.is_number_float()) {
        return JSONNumber{JSONNumber::Type::floating, 0, 0, value.get<double>()};
    }
    return std::nullopt;
}

/// Reads the object the scanner stands before into `entries`. Keys of no
/// entry are passed over; at the top of an answer (`answerTop`) a key an
/// error is read from ends the read.
bool readItemObject(JSONScanner& scanner, SyncAPIItemEntries& entries, bool answerTop)
{
    if (!scanner.enterObject()) {
        return false;
    }
    std::string_view key;
    while (scanner.nextKey(key)) {
        // False means the key is unknown and its value still unread, so it has to be skipped
        // before the next key. True says nothing about whether the value was read well; that is
        // what refused() after the loop is for.
        if (entries.read(key, scanner)) {
            continue;
        }
        // Item keys were tried before this test, so they are never taken for error keys. Inside a
        // listing's members answerTop is false and an error key is skipped like any unknown one.
        if ((answerTop && api::isAnswerErrorKey(key)) || !scanner.skipValue()) {
            return false;
        }
    }
    return !scanner.refused();
}

/// Reads the listed members of the array the scanner stands before. A member
/// that makes no item is parsed from its own text, so that its dictionary is
/// the one a parse of the whole answer holds.
bool readMembers(JSONScanner& scanner, std::span<const std::uint8_t> body, std::vector<ListedMember>& members)
{
    if (!scanner.enterArray()) {
        return false;
    }
    while (scanner.nextElement()) {
        // Remembered before the value is touched, so that its bytes can be cut out later: a member
        // read from offset 40 to 95 is parsed again from the 55 bytes at 40.
        const auto start = scanner.offset();
        if (scanner.next() == JSONScanner::Kind::object) {
            SyncAPIItemEntries entries;
            if (!readItemObject(scanner, entries, false)) {
                return false;
            }
            // Failing here does not fail the page. A member without the required hashes falls
            // through to the parse below and is kept as a dictionary.
            if (auto fields = checkedItemWithHashFields(entries)) {
                members.emplace_back(std::in_place_type<SyncAPIItemWithHashFields>, std::move(*fields));
                continue;
            }
        } else if (!scanner.skipValue()) {
            return false;
        }
        // On both paths the scanner now stands behind the member, which makes the length right. A
        // member that is no object, such as a number, is kept this way too.
        auto parsed = platform::parseBoundedJSON(body.subspan(start, scanner.offset() - start));
        if (!parsed) {
            return false;
        }
        members.emplace_back(std::in_place_type<api::JSONObject>, std::move(*parsed));
    }
    return !scanner.refused();
}

} // namespace

SyncAPIItemEntries SyncAPIItemEntries::of(const api::JSONObject& dictionary)
{
    SyncAPIItemEntries entries;
    if (!dictionary.is_object()) {
        return entries;
    }
    for (const auto& [key, value] : dictionary.items()) {
        const auto entry = itemEntryOf(key);
        if (auto* text = itemTextEntry(entries, entry)) {
            // A value of the wrong kind leaves the entry unset, which matches the reset in read().
            if (value.is_string()) {
                *text = value.get<std::string>();
            }
        } else if (auto* flag = itemFlagEntry(entries, entry)) {
            if (value.is_boolean()) {
                *flag = value.get<bool>();
            }
        } else if (entry != ItemEntry::none) {
            setNumberEntry(entries, entry, itemNumberOf(value));
        }
    }
    return entries;
}

// Returns false without touching the scanner when the key is unknown, and true once the key is
// taken, even if its value was of the wrong kind.
bool SyncAPIItemEntries::read(std::string_view key, JSONScanner& scanner)
{
    const auto entry = itemEntryOf(key);
    if (entry == ItemEntry::none) {
        return false;
    }
    const auto kind = scanner.next();
    if (auto* text = itemTextEntry(*this, entry)) {
        if (kind == JSONScanner::Kind::string) {
            // readString() needs an existing string to write to. One left by an earlier use of the
            // same key is written over.
            if (!*text) {
                text->emplace();
            }
            scanner.readString(**text);
        } else {
            // Drops a value from an earlier use of the key: {"id": "a", "id": 5} ends without an
            // id, as it does in a parsed dictionary where the last one counts. The value must
            // still be skipped to reach the next key.
            text->reset();
            scanner.skipValue();
        }
    } else if (auto* flag = itemFlagEntry(*this, entry)) {
        bool value = false;
        if (kind == JSONScanner::Kind::boolean && scanner.readBoolean(value)) {
            *flag = value;
        } else {
            flag->reset();
            // A boolean that could not be read is not skipped, since the scanner has already
            // failed on it; only values of another kind are still waiting.
            if (kind != JSONScanner::Kind::boolean) {
                scanner.skipValue();
            }
        }
    } else {
        JSONNumber number;
        if (kind == JSONScanner::Kind::number && scanner.readNumber(number)) {
            setNumberEntry(*this, entry, number);
        } else {
            setNumberEntry(*this, entry, std::nullopt);
            if (kind != JSONScanner::Kind::number) {
                scanner.skipValue();
            }
        }
    }
    return true;
}

// Moves the texts out of entries on success, so they must not be used afterwards. The hashes are
// tested before anything is moved; metaOnlyHash alone may be missing.
common::Result<SyncAPIItemWithHashFields, const char*> checkedItemWithHashFields(SyncAPIItemEntries& entries)
{
    if (!entries.nameHash || !entries.contentHash || !entries.metaHash) {
        return std::unexpected("Cannot find all required hashes");
    }
    auto fields = checkedItemFields(entries);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    return SyncAPIItemWithHashFields{std::move(*fields), std::move(*entries.nameHash), std::move(*entries.contentHash),
                                     std::move(*entries.metaHash), std::move(entries.metaOnlyHash)};
}

bool SyncItemAnswerReader::read(std::span<const std::uint8_t> body)
{
    // Cleared first, so that a failed read cannot leave the previous answer to be taken.
    taken_.reset();
    JSONScanner scanner(body);
    SyncAPIItemEntries entries;
    if (!readItemObject(scanner, entries, true) || !scanner.finish()) {
        return false;
    }
    if (hashesRequired_) {
        auto fields = checkedItemWithHashFields(entries);
        if (!fields) {
            return false;
        }
        taken_ = std::move(*fields);
    } else {
        auto fields = checkedItemFields(entries);
        if (!fields) {
            return false;
        }
        // Only the plain fields are filled here; hashes found in the answer are not passed on.
        taken_.emplace().fields = std::move(*fields);
    }
    return true;
}

std::optional<SyncAPIItemWithHashFields> SyncItemAnswerReader::take()
{
    // Moving from an optional leaves it engaged, so the exchange is what makes a second take()
    // return nothing.
    return std::exchange(taken_, std::nullopt);
}

// Makes a page from an answer already parsed, keeping every member as a dictionary. The members
// are moved out of answer, but only after all checks have passed, so a nullopt leaves it intact.
std::optional<ListedPage> ListedPage::of(api::JSONObject& answer)
{
    if (!answer.is_object() || answer.empty()) {
        return std::nullopt;
    }
    const auto nmembers = answer.find("nmembers");
    const auto members = answer.find("members");
    if (nmembers == answer.end() || !nmembers->is_number_integer() || members == answer.end() ||
        !members->is_array()) {
        return std::nullopt;
    }
    ListedPage page{*nmembers, {}};
    page.members.reserve(members->size());
    for (auto& member : *members) {
        page.members.emplace_back(std::in_place_type<api::JSONObject>, std::move(member));
    }
    return page;
}

bool SyncListingPageReader::read(std::span<const std::uint8_t> body)
{
    taken_.reset();
    JSONScanner scanner(body);
    if (!scanner.enterObject()) {
        return false;
    }
    // As in a parsed answer, the last of a key given twice counts.
    JSONNumber count;
    bool counted = false;
    std::optional<std::vector<ListedMember>> members;
    std::string_view key;
    while (scanner.nextKey(key)) {
        if (key == "nmembers") {
            // Set anew for each use of the key: a count of 3 followed by a text leaves counted
            // false, and the page is refused at the end.
            counted = scanner.next() == JSONScanner::Kind::number;
            if (!(counted ? scanner.readNumber(count) : scanner.skipValue())) {
                return false;
            }
        } else if (key == "members") {
            // An earlier list is dropped even if the new value is no array, in which case members
            // stays empty and the page is refused.
            members.reset();
            if (scanner.next() != JSONScanner::Kind::array) {
                if (!scanner.skipValue()) {
                    return false;
                }
            } else if (!readMembers(scanner, body, members.emplace())) {
                return false;
            }
        } else if (api::isAnswerErrorKey(key) || !scanner.skipValue()) {
            return false;
        }
    }
    // Without a whole-number count or a list of members the parsed answer
    // gives the listing's error.
    if (scanner.refused() || !scanner.finish() || !counted || count.type == JSONNumber::Type::floating || !members) {
        return false;
    }
    // The count keeps its signed or unsigned kind, so it equals the value a parsed answer would
    // hold.
    taken_ = ListedPage{count.type == JSONNumber::Type::unsignedInteger ? api::JSONValue(count.unsignedValue)
                                                                         : api::JSONValue(count.integerValue),
                        std::move(*members)};
    return true;
}

std::optional<ListedPage> SyncListingPageReader::take()
{
    return std::exchange(taken_, std::nullopt);
}

} // namespace korvana::business
