#pragma once

// The sync communicator's answers read straight from their text into the
// engine's item fields, and the entries both that reading and the reading of
// a parsed dictionary take an item's fields from.

#include <KorvanaBusiness/KorvanaSyncAPIItem.h>

#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/JSONAnswerReader.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvana::platform {
class JSONScanner;
} // namespace korvana::platform

namespace korvana::business {

/// The entries of an item dictionary that the engine's items are made of, as
/// the answer held them: a text or a Boolean only where the entry was one, a
/// size only where it was a whole number from 0 up to the largest 64-bit
/// signed value, the modification time ("mtime", seconds) only where it was
/// a number.
struct SyncAPIItemEntries {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::optional<std::string> parentId;
    std::optional<bool> writable;
    std::optional<bool> readable;
    std::optional<bool> teamfolder;
    std::optional<std::int64_t> size;
    std::optional<double> seconds;
    std::optional<std::string> nameHash;
    std::optional<std::string> contentHash;
    std::optional<std::string> metaHash;
    std::optional<std::string> metaOnlyHash;

    /// The entries of a dictionary.
    static SyncAPIItemEntries of(const api::JSONObject& dictionary);
    /// Reads the value the scanner stands before into the entry of `key`,
    /// when `key` names one: a value of another kind than the entry takes is
    /// passed over and leaves the entry empty, and a later key of the same
    /// name replaces it, as in a parsed dictionary. False, with nothing read,
    /// for any other key (and once the scanner refused).
    bool read(std::string_view key, platform::JSONScanner& scanner);
};

/// The fields `SyncAPIItemFields::fromAPI` takes from a dictionary, checked
/// as it checks them and moved out of `entries`, before the root directory
/// rule; or the reason they make no item.
common::Result<SyncAPIItemFields, const char*> checkedItemFields(SyncAPIItemEntries& entries);
/// The same with the hashes, which are checked first, as
/// `KorvanaSyncAPIItemWithHash::fromAPI` checks them.
common::Result<SyncAPIItemWithHashFields, const char*> checkedItemWithHashFields(SyncAPIItemEntries& entries);

/// Reads the answer of a call about one item (its metadata, a directory's
/// information, an upload) into that item's checked fields. An answer whose
/// item the dictionary would not make (or that holds anything an error is
/// read from) is left to the parsed dictionary, which gives its error.
class SyncItemAnswerReader final : public api::JSONAnswerReader {
public:
    /// With `hashesRequired`, the fields of a `KorvanaSyncAPIItemWithHash`;
    /// else of a `KorvanaSyncAPIItem`, and the hashes stay empty.
    explicit SyncItemAnswerReader(bool hashesRequired) : hashesRequired_(hashesRequired) {}

    bool read(std::span<const std::uint8_t> body) override;
    /// The fields of the answer taken, once; none when none was.
    std::optional<SyncAPIItemWithHashFields> take();

private:
    const bool hashesRequired_;
    std::optional<SyncAPIItemWithHashFields> taken_;
};

/// One member of a listed page: its checked fields, or, when they make no
/// item, its dictionary, which gives the error and the engine's stand-in.
using ListedMember = std::variant<SyncAPIItemWithHashFields, api::JSONObject>;

/// One page of a directory's listing: the member count it announced ("nmembers",
/// a whole number) and its members.
struct ListedPage {
    api::JSONValue announced;
    std::vector<ListedMember> members;

    /// The page of a parsed answer, its members moved out of it; none when it
    /// has no whole-number count or no list of members.
    static std::optional<ListedPage> of(api::JSONObject& answer);
};

/// Reads a page of a directory's listing. An answer whose count or members
/// list is missing or of another kind (or that holds anything an error is
/// read from) is left to the parsed answer.
class SyncListingPageReader final : public api::JSONAnswerReader {
public:
    bool read(std::span<const std::uint8_t> body) override;
    /// The page taken, once; none when none was.
    std::optional<ListedPage> take();

private:
    std::optional<ListedPage> taken_;
};

} // namespace korvana::business
