/*
 * Stores the queue of uploads as one JSON text and restores it. The text is an array that
 * alternates a priority number with the list of that priority's packages; the writing helpers
 * build it member by member and the reading helpers take it apart again, so a change to one side
 * needs the matching change to the other. Reading problems travel as a thrown QueueFileProblem and
 * come out of decodeUploadQueueFile as an error result. UploadQueueFileWriter folds overlapping
 * saves into one further write and reuses the text of packages that have not changed.
 */
#include <KorvanaBusiness/uploads/UploadQueueFile.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/PrivateFile.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::business {

namespace {

using Clock = std::chrono::system_clock;
using OrderedJSON = nlohmann::ordered_json;

/// 2001-01-01 00:00:00 UTC in seconds since 1970, the epoch of stored dates.
constexpr double referenceDateOffset = 978307200.0;

// --- Writing ------------------------------------------------------------------

double storedDate(Clock::time_point date)
{
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    // One second after the start of 2001 is 978307201 s since 1970 and is stored as 1.0; earlier
    // dates come out negative. A double cannot hold each nanosecond of a present-day date, so a
    // date read back may differ by a fraction of a microsecond.
    return static_cast<double>(nanoseconds) / 1e9 - referenceDateOffset;
}

// Wraps an identifier as {"value": "..."}, the shape identifierValue expects when reading.
OrderedJSON identifierObject(const std::string& value)
{
    OrderedJSON object = OrderedJSON::object();
    object["value"] = value;
    return object;
}

OrderedJSON statusObject(const UploadStatus& status)
{
    OrderedJSON object = OrderedJSON::object();
    object["base"] = status.rawValue();
    // The reason is written only for a failure that has one, so a failure without it reads back
    // through the branch for an absent failureReason.
    if (status.base() == UploadStatus::Base::failed && status.error()) {
        OrderedJSON reason = OrderedJSON::object();
        reason["value"] = uploadErrorCode(*status.error());
        // Code 30 is the one whose text is kept, and uploadErrorObject insists on "details" for
        // it. The other kinds are stored as the bare code: an error of kind `error` comes back
        // without its text.
        if (status.error()->kind() == UploadError::Kind::unexpectedSituation) {
            reason["details"] = status.error()->text();
        }
        object["failureReason"] = std::move(reason);
    }
    return object;
}

OrderedJSON itemObject(const UploadItem& item)
{
    OrderedJSON object = OrderedJSON::object();
    object["relativePath"] = item.relativePath();
    object["isUpdateToExistingItem"] = item.isUpdateToExistingItem();
    object["name"] = item.name();
    const auto fileIdentifier = item.fileIdentifier();
    // An absent identifier is written as null rather than left out; optionalMember treats both
    // alike on reading.
    object["fileIdentifier"] = fileIdentifier ? identifierObject(fileIdentifier->value) : OrderedJSON(nullptr);
    OrderedJSON progress = OrderedJSON::object();
    progress["completedUnitCount"] = item.progress().completedUnitCount();
    progress["totalUnitCount"] = item.progress().totalUnitCount();
    object["progress"] = std::move(progress);
    object["status"] = statusObject(item.status());
    const auto task = item.taskIdentifier();
    object["taskIdentifier"] = task ? OrderedJSON(*task) : OrderedJSON(nullptr);
    // Only while it holds: a file without the key reads as before.
    if (item.createSent()) {
        object["createSent"] = true;
    }
    return object;
}

// Builds the stored form of one package. Absent optional fields (userInfo, chunkSize,
// customAccessToken) are left out altogether, and packageObjectValue leaves them unset when it
// finds no key.
OrderedJSON packageObject(const UploadPackageRecord& record)
{
    OrderedJSON object = OrderedJSON::object();
    object["label"] = record.label;
    if (record.userInfo) {
        object["userInfo"] = *record.userInfo;
    }
    // The skipQuotaCheck option is not kept: a package read back from the file comes without it,
    // whatever it had in memory.
    object["options"] = record.options.subtracting(UploadOptions::skipQuotaCheck()).rawValue;
    object["modDate"] = storedDate(record.uploadModificationDate);
    object["created"] = storedDate(record.created);
    // Exactly one of the two parent keys is written, depending on which alternative the variant
    // holds; the reader needs at least one of them.
    if (const auto* identifier = std::get_if<StringIdentifierOrPath::Identifier>(&record.parentDirectory.value)) {
        object["parentDirectoryIdentifier"] = identifierObject(identifier->value);
    } else {
        object["parentDirectoryPath"] = std::get<StringIdentifierOrPath::Path>(record.parentDirectory.value).value;
    }
    OrderedJSON items = OrderedJSON::array();
    for (const auto& item : record.items) {
        items.push_back(itemObject(*item));
    }
    object["items"] = std::move(items);
    object["identifier"] = identifierObject(record.identifier.value.uppercaseText());
    // Stored as the bare enum number. The reader accepts 0 to 2, so a new enumerator needs that
    // range widened too, or files holding it would be refused.
    object["onExist"] = static_cast<int>(record.onExist);
    if (record.chunkSize) {
        object["chunkSize"] = *record.chunkSize;
    }
    if (record.customAccessToken) {
        object["customAccessToken"] = *record.customAccessToken;
    }
    return object;
}

// --- Reading ------------------------------------------------------------------

/// A part of the file that does not decode; ends the reading of the whole file.
struct QueueFileProblem {
    // Handed unchanged to the caller of decodeUploadQueueFile. The one place that swallows it is
    // statusObjectValue, for a failure reason.
    BusinessError error;
};

// `where` is the path to the faulty value, grown by each caller on the way down, such as
// [1][0].items[2].name for the name of the third item in the first package of the first list.
[[noreturn]] void fail(const std::string& where, const std::string& problem)
{
    throw QueueFileProblem{BusinessError::upload(UploadError::unexpectedSituation("upload.queue " + where + ": " + problem))};
}

// The reference points into the parsed document and is valid only as long as that document lives;
// decodeUploadQueueFile keeps it alive through the whole walk. A null value counts as present here
// and is then refused by the type check of the caller.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        fail(where, std::string("\"") + key + "\" is missing");
    }
    return *found;
}

/// A member that may be absent or null.
const nlohmann::json* optionalMember(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

const nlohmann::json& objectAt(const nlohmann::json& value, const std::string& where)
{
    if (!value.is_object()) {
        fail(where, "not an object");
    }
    return value;
}

std::string text(const nlohmann::json& value, const std::string& where)
{
    if (!value.is_string()) {
        fail(where, "not a text");
    }
    return value.get<std::string>();
}

// Reads a signed number without letting it wrap. The JSON library holds parsed non-negative
// integers as unsigned, so the upper bound has to be checked apart: 9223372036854775807 passes,
// 9223372036854775808 fails. A number with a fraction part, even 1.0, is not an integer here.
std::int64_t integer(const nlohmann::json& value, const std::string& where)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) {
            fail(where, "number out of range");
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) {
        fail(where, "not an integer");
    }
    return value.get<std::int64_t>();
}

std::uint64_t unsignedInteger(const nlohmann::json& value, const std::string& where)
{
    // A negative number is parsed as signed and so fails this test, instead of turning into a huge
    // unsigned count.
    if (!value.is_number_unsigned()) {
        fail(where, "not an unsigned integer");
    }
    return value.get<std::uint64_t>();
}

bool boolean(const nlohmann::json& value, const std::string& where)
{
    if (!value.is_boolean()) {
        fail(where, "not a boolean");
    }
    return value.get<bool>();
}

Clock::time_point date(const nlohmann::json& value, const std::string& where)
{
    if (!value.is_number()) {
        fail(where, "not a date");
    }
    // Undoes storedDate: a stored 0 becomes 978307200 s, the start of 2001.
    const double seconds = value.get<double>() + referenceDateOffset;
    // Beyond some hundred years of 1970 nanoseconds no longer fit the clock.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) {
        fail(where, "date out of range");
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)))));
}

std::string identifierValue(const nlohmann::json& value, const std::string& where)
{
    return text(member(objectAt(value, where), "value", where), where + ".value");
}

// Turns a stored failure reason back into an error. Unknown codes throw like other problems, but
// the caller, statusObjectValue, catches that and keeps the failure without a reason.
UploadError uploadErrorObject(const nlohmann::json& value, const std::string& where)
{
    const auto& object = objectAt(value, where);
    const auto code = integer(member(object, "value", where), where + ".value");
    // Handled ahead of uploadErrorFromCode, which has no entry for 30 because the code alone lacks
    // the text this error needs.
    if (code == 30) {
        return UploadError::unexpectedSituation(text(member(object, "details", where), where + ".details"));
    }
    if (const auto error = uploadErrorFromCode(code)) {
        return *error;
    }
    throw QueueFileProblem{BusinessError::unsupported("No UploadError found for code " + std::to_string(code))};
}

UploadStatus statusObjectValue(const nlohmann::json& value, const std::string& where)
{
    const auto& object = objectAt(value, where);
    const auto raw = integer(member(object, "base", where), where + ".base");
    const auto base = UploadStatus::baseFromRawValue(raw);
    if (!base) {
        // Unlike an unreadable reason, an unknown status is not forgiven: it ends the reading of
        // the whole file.
        fail(where + ".base", "unknown status " + std::to_string(raw));
    }
    switch (*base) {
    case UploadStatus::Base::completed:
        return UploadStatus::completed();
    case UploadStatus::Base::planned:
        return UploadStatus::planned();
    case UploadStatus::Base::active:
        return UploadStatus::active();
    case UploadStatus::Base::paused:
        return UploadStatus::paused();
    case UploadStatus::Base::cancelling:
        return UploadStatus::cancelling();
    case UploadStatus::Base::cancelled:
        return UploadStatus::cancelled();
    case UploadStatus::Base::failed:
        break;
    }
    // A reason that does not decode leaves a failure without reason.
    const auto* reason = optionalMember(object, "failureReason");
    if (reason == nullptr) {
        return UploadStatus::failed();
    }
    try {
        return UploadStatus::failed(uploadErrorObject(*reason, where + ".failureReason"));
    } catch (const QueueFileProblem&) {
        return UploadStatus::failed();
    }
}

// Rebuilds one item from its stored form. The upload directory is not in the file; it is asked of
// the provider now, so an item gets the directory valid at reading time and not the one in use
// when it was saved.
std::shared_ptr<UploadItem> itemObjectValue(const nlohmann::json& value, const std::string& where,
                                            const UploadDirectoryProvider* provider)
{
    // Without a provider no item can be built. As a package must hold at least one item, a null
    // provider is workable only for a file that lists no packages.
    if (provider == nullptr) {
        throw QueueFileProblem{
            BusinessError::upload(UploadError::unexpectedSituation("decoder.userInfo does not contain UploadPackageDelegate"))};
    }
    const auto& object = objectAt(value, where);
    auto relativePath = text(member(object, "relativePath", where), where + ".relativePath");
    const auto* update = optionalMember(object, "isUpdateToExistingItem");
    // The member may be absent or null and then means false, but a value of another type still
    // fails the whole file.
    const bool isUpdate = update != nullptr && boolean(*update, where + ".isUpdateToExistingItem");
    auto name = text(member(object, "name", where), where + ".name");
    std::optional<ItemIdentifier> fileIdentifier;
    if (const auto* stored = optionalMember(object, "fileIdentifier")) {
        fileIdentifier = ItemIdentifier{identifierValue(*stored, where + ".fileIdentifier")};
    }
    const auto& progress = objectAt(member(object, "progress", where), where + ".progress");
    const auto completed = unsignedInteger(member(progress, "completedUnitCount", where + ".progress"),
                                           where + ".progress.completedUnitCount");
    const auto total =
        unsignedInteger(member(progress, "totalUnitCount", where + ".progress"), where + ".progress.totalUnitCount");
    auto status = statusObjectValue(member(object, "status", where), where + ".status");
    std::optional<std::int64_t> task;
    if (const auto* stored = optionalMember(object, "taskIdentifier")) {
        task = integer(*stored, where + ".taskIdentifier");
    }
    // The writer leaves this key out when it does not hold, so absence reads as false.
    const auto* createSent = optionalMember(object, "createSent");
    return std::make_shared<UploadItem>(std::move(relativePath), isUpdate, provider->fileUploadDirectoryURL(),
                                        std::move(name), std::move(fileIdentifier), total, completed,
                                        std::move(status), task,
                                        createSent != nullptr && boolean(*createSent, where + ".createSent"));
}

// Reads one package and checks it as it goes; the first problem throws, so a half-filled record
// never reaches the caller. Label, options, both dates, a parent, items, identifier and onExist
// are required, the rest may be absent.
UploadPackageRecord packageObjectValue(const nlohmann::json& value, const std::string& where,
                                       const UploadDirectoryProvider* provider)
{
    const auto& object = objectAt(value, where);
    UploadPackageRecord record;
    record.label = text(member(object, "label", where), where + ".label");
    if (const auto* userInfo = optionalMember(object, "userInfo")) {
        std::map<std::string, std::string> pairs;
        for (const auto& [key, entry] : objectAt(*userInfo, where + ".userInfo").items()) {
            pairs.emplace(key, text(entry, where + ".userInfo." + key));
        }
        record.userInfo = std::move(pairs);
    }
    record.options.rawValue = integer(member(object, "options", where), where + ".options");
    record.uploadModificationDate = date(member(object, "modDate", where), where + ".modDate");
    record.created = date(member(object, "created", where), where + ".created");
    const auto* parentIdentifier = optionalMember(object, "parentDirectoryIdentifier");
    const auto* parentPath = optionalMember(object, "parentDirectoryPath");
    // The identifier wins if a file holds both keys; the path is then not even checked. A key that
    // is null counts as absent.
    if (parentIdentifier != nullptr) {
        record.parentDirectory =
            StringIdentifierOrPath::identifier(identifierValue(*parentIdentifier, where + ".parentDirectoryIdentifier"));
    } else if (parentPath != nullptr) {
        record.parentDirectory = StringIdentifierOrPath::path(text(*parentPath, where + ".parentDirectoryPath"));
    } else {
        throw QueueFileProblem{
            BusinessError::upload(UploadError::unexpectedSituation("neither parent directory ID nor path was set"))};
    }
    const auto& items = member(object, "items", where);
    if (!items.is_array()) {
        fail(where + ".items", "not an array");
    }
    // An empty list is refused with its own format error, distinct from the missing or wrongly
    // typed member above.
    if (items.empty()) {
        throw QueueFileProblem{BusinessError::formatError(FormatError::decodedUploadItemsMissing)};
    }
    for (std::size_t index = 0; index < items.size(); ++index) {
        record.items.push_back(itemObjectValue(items[index], where + ".items[" + std::to_string(index) + "]", provider));
    }
    const auto identifier = identifierValue(member(object, "identifier", where), where + ".identifier");
    // The writer stores the UUID as uppercase text. It is parsed here since the record keeps it as
    // a UUID, whose bytes UploadQueueFileWriter::encode later uses as the key of its kept texts.
    const auto uuid = UUID::fromText(identifier);
    if (!uuid) {
        fail(where + ".identifier", "not a UUID");
    }
    record.identifier = Identifier<UUID>{*uuid};
    const auto onExist = integer(member(object, "onExist", where), where + ".onExist");
    // Checked before the cast below, which would otherwise make an enum value that no case stands
    // for.
    if (onExist < 0 || onExist > 2) {
        fail(where + ".onExist", "unknown behaviour " + std::to_string(onExist));
    }
    record.onExist = static_cast<ItemExistBehavior>(onExist);
    if (const auto* chunkSize = optionalMember(object, "chunkSize")) {
        record.chunkSize = unsignedInteger(*chunkSize, where + ".chunkSize");
    }
    // A token that cannot be read counts as absent.
    if (const auto* token = optionalMember(object, "customAccessToken"); token != nullptr && token->is_string()) {
        record.customAccessToken = token->get<std::string>();
    }
    return record;
}

// Tells whether there is something to store. Priorities with empty lists do not count, so contents
// of several priorities without a single package are still an empty queue.
bool holdsUploads(const UploadQueueFileContents& contents)
{
    for (const auto& [priority, records] : contents) {
        if (!records.empty()) {
            return true;
        }
    }
    return false;
}

platform::LogChannel& uploadLog()
{
    return BusinessLog::channel(BusinessLogChannel::upload);
}

} // namespace

// The numbers are part of the file format: changing one would make queues already on disk read as
// another failure. uploadErrorFromCode is the inverse except for 30, which uploadErrorObject
// handles.
std::int64_t uploadErrorCode(const UploadError& error) noexcept
{
    switch (error.kind()) {
    case UploadError::Kind::alreadyAdded:
        return 10;
    case UploadError::Kind::notFound:
        return 20;
    case UploadError::Kind::unexpectedSituation:
        return 30;
    case UploadError::Kind::error:
        return 40;
    case UploadError::Kind::invalidStatus:
        return 50;
    case UploadError::Kind::fileTooLarge:
        return 60;
    case UploadError::Kind::insufficientStorage:
        return 70;
    }
    // Reached only for a kind outside the cases above, which is then stored as a general error.
    return 40;
}

std::optional<UploadError> uploadErrorFromCode(std::int64_t code)
{
    switch (code) {
    case 10:
        return UploadError::alreadyAdded();
    case 20:
        return UploadError::notFound();
    case 40:
        // The stored code carries no text for this kind, so the error is made without one.
        return UploadError::error(std::nullopt);
    case 50:
        return UploadError::invalidStatus();
    case 60:
        return UploadError::fileTooLarge();
    case 70:
        return UploadError::insufficientStorage();
    default:
        return std::nullopt;
    }
}

namespace {

/// The text of the top-level array, as the JSON library writes it compact,
/// with each package's text appended by `appendPackage`.
std::string encodeQueueText(const UploadQueueFileContents& contents,
                            const std::function<void(const UploadPackageRecord&, std::string&)>& appendPackage,
                            std::size_t expectedSize = 0)
{
    std::string text;
    // Only a hint to avoid regrowth; a wrong size costs time or memory but does not change the
    // text.
    text.reserve(expectedSize);
    text += '[';
    for (const auto& [priority, records] : contents) {
        // Longer than the opening bracket means a priority was already written, so a comma is due.
        // Two groups numbered 1 and 2, the first with packages A and B and the second empty, give
        // [1,[A,B],2,[]].
        if (text.size() > 1) {
            text += ',';
        }
        text += std::to_string(static_cast<int>(priority));
        text += ",[";
        for (std::size_t index = 0; index < records.size(); ++index) {
            if (index > 0) {
                text += ',';
            }
            appendPackage(records[index], text);
        }
        text += ']';
    }
    text += ']';
    return text;
}

// Both encoders go through here, so the text UploadQueueFileWriter keeps for a package is the same
// as a fresh encoding would give.
void appendPackageText(const UploadPackageRecord& record, std::string& text)
{
    // A name need not be UTF-8 (a local file name is any bytes): such bytes
    // are written as the replacement character rather than failing this and
    // every later save of the queue.
    text += packageObject(record).dump(-1, ' ', false, OrderedJSON::error_handler_t::replace);
}

/// When a field of the package that the file keeps last changed: its items
/// are fixed, and its own fields but the options and the token never change.
std::uint64_t packageRevision(const UploadPackageRecord& record)
{
    // The highest revision among the items stands for the package: revisions 4, 9 and 7 give 9.
    // This notices a change only if a changed item's storedRevision rises above that maximum.
    // Options and token are not covered and are compared separately in encode.
    std::uint64_t revision = 0;
    for (const auto& item : record.items) {
        revision = std::max(revision, item->storedRevision());
    }
    return revision;
}

} // namespace

// Encodes the whole queue afresh, with no state kept between calls. UploadQueueFileWriter::encode
// gives the same layout but reuses earlier texts.
std::string encodeUploadQueueFile(const UploadQueueFileContents& contents)
{
    return encodeQueueText(contents, appendPackageText);
}

// Builds the queue text, encoding only packages that are new or changed since the last call.
// `kept` collects the texts of the packages met this time and then replaces packages_, which also
// drops packages that have left the queue. save calls it while writing_ is set, so one thread at a
// time uses packages_ and lastTextSize_ although mutex_ is not held.
std::string UploadQueueFileWriter::encode(const UploadQueueFileContents& contents)
{
    std::map<std::array<std::uint8_t, 16>, KeptPackage> kept;
    auto text = encodeQueueText(contents, [&](const UploadPackageRecord& record, std::string& out) {
        // Read before the fields: a change made while they are read leaves
        // the text written now to be made again next time.
        const auto revision = packageRevision(record);
        const auto& key = record.identifier.value.bytes;
        const auto options = record.options.rawValue;
        const auto [slot, first] = kept.try_emplace(key);
        if (!first) {
            // One identifier twice (a file written by hand): the copy is
            // encoded on its own.
            appendPackageText(record, out);
            return;
        }
        const auto before = packages_.find(key);
        // All three must match for the kept text to be reused. The options are compared in full,
        // so a change of skipQuotaCheck alone also leads to a new encoding, though the text comes
        // out the same.
        if (before != packages_.end() && before->second.revision == revision && before->second.options == options &&
            before->second.customAccessToken == record.customAccessToken) {
            // The old map is dropped after this write: its text moves over.
            slot->second = std::move(before->second);
            out += slot->second.text;
            return;
        }
        // The package is written straight into the output, and the part added from `start` on is
        // then copied out as the text to keep.
        const auto start = out.size();
        appendPackageText(record, out);
        // Keeps the revision read before encoding, not one read now, so that a change made
        // meanwhile shows up as a mismatch at the next save.
        slot->second = KeptPackage{revision, options, record.customAccessToken, out.substr(start)};
    }, lastTextSize_ + lastTextSize_ / 8);
    // The new map takes over only after the whole text is built, since the lambda looks up the
    // previous texts in packages_ throughout.
    packages_ = std::move(kept);
    // The next text is about as long: built in place, without the copies
    // and fresh pages of a string that grows by doubling.
    lastTextSize_ = text.size();
    return text;
}

// Parses the text and rebuilds the contents, all or nothing: one faulty package makes the whole
// result an error. An empty top-level array is valid and gives empty contents.
common::Result<UploadQueueFileContents, BusinessError> decodeUploadQueueFile(std::string_view text,
                                                                             const UploadDirectoryProvider* provider)
{
    auto parsed = platform::parseBoundedJSON(text);
    if (!parsed) {
        return std::unexpected(
            BusinessError::upload(UploadError::unexpectedSituation("upload.queue is not JSON: " + parsed.error())));
    }
    try {
        const auto& top = *parsed;
        if (!top.is_array()) {
            fail("", "the top level is not an array");
        }
        // Priorities and lists come in pairs, so an odd count means that a list or a priority is
        // missing, and top[index + 1] below would run past the end.
        if (top.size() % 2 != 0) {
            fail("", "the top level has an odd number of elements");
        }
        UploadQueueFileContents contents;
        for (std::size_t index = 0; index < top.size(); index += 2) {
            const auto where = "[" + std::to_string(index) + "]";
            const auto raw = integer(top[index], where);
            const auto priority = uploadPriorityFromRawValue(raw);
            if (!priority) {
                fail(where, "unknown priority " + std::to_string(raw));
            }
            const auto& list = top[index + 1];
            const auto listWhere = "[" + std::to_string(index + 1) + "]";
            if (!list.is_array()) {
                fail(listWhere, "not an array");
            }
            std::vector<UploadPackageRecord> records;
            for (std::size_t position = 0; position < list.size(); ++position) {
                records.push_back(
                    packageObjectValue(list[position], listWhere + "[" + std::to_string(position) + "]", provider));
            }
            const auto existing = std::find_if(contents.begin(), contents.end(),
                                               [&](const auto& pair) { return pair.first == *priority; });
            // A priority met twice keeps its first position but takes the later list:
            // [1,[A],2,[B],1,[C]] gives C for 1 and B for 2, provided both numbers are known
            // priorities. A is not merged in.
            if (existing != contents.end()) {
                existing->second = std::move(records);
            } else {
                contents.emplace_back(*priority, std::move(records));
            }
        }
        return contents;
    } catch (const QueueFileProblem& problem) {
        return std::unexpected(problem.error);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(BusinessError::upload(
            UploadError::unexpectedSituation(std::string("upload.queue does not decode: ") + error.what())));
    }
}

namespace {

/// The file's bytes, read without following a symbolic link and at most
/// `maximumUploadQueueFileSize` of them; none when there is no file.
common::Result<std::optional<std::string>, std::string> readQueueFileText(const std::filesystem::path& file)
{
    // O_NONBLOCK keeps the open from waiting on something like a named pipe with no writer; the
    // check for a regular file can only follow once there is a descriptor.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        // No file is the normal state of an empty queue, so it is a success without a value and
        // not an error.
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return std::unexpected(std::string("not a regular file"));
    }
    if (static_cast<std::uintmax_t>(status.st_size) > maximumUploadQueueFileSize) {
        ::close(descriptor);
        return std::unexpected("larger than " + std::to_string(maximumUploadQueueFileSize) + " bytes");
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const auto count = ::read(descriptor, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data; nothing is lost by trying again.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const std::string error = std::string("cannot read: ") + std::strerror(errno);
            ::close(descriptor);
            return std::unexpected(error);
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
        // The size from fstat is only a first check: the file may grow while it is read, so the
        // limit is enforced again on the bytes received.
        if (content.size() > maximumUploadQueueFileSize) {
            ::close(descriptor);
            return std::unexpected("larger than " + std::to_string(maximumUploadQueueFileSize) + " bytes");
        }
    }
    ::close(descriptor);
    return std::optional<std::string>(std::move(content));
}

// Renames the file so that the next save does not overwrite it and the next read finds no file,
// which counts as an empty queue. The rename replaces an earlier .corrupt file, so only the latest
// is kept. The problem is returned as an error whether or not the rename works.
BusinessError movedAside(const std::filesystem::path& file, const std::string& problem)
{
    const auto aside = file.parent_path() / (file.filename().string() + ".corrupt");
    std::string outcome = "moved aside to " + aside.filename().string();
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        outcome = std::string("cannot move it aside: ") + std::strerror(errno);
    }
    uploadLog().error("upload queue " + file.string() + " cannot be read (" + problem + "); " + outcome);
    return BusinessError::upload(UploadError::unexpectedSituation(problem));
}

} // namespace

common::Result<UploadQueueFileContents, BusinessError> readUploadQueueFile(const std::filesystem::path& file,
                                                                           const UploadDirectoryProvider* provider)
{
    // A process that ended while writing the queue leaves its temporary file.
    removeLeftoversOfPrivateFileWrites(file);
    // Three outcomes follow: an error moves the file aside, no value means an empty queue, and a
    // text goes on to be decoded.
    auto text = readQueueFileText(file);
    if (!text) {
        return std::unexpected(movedAside(file, text.error()));
    }
    if (!*text) {
        return UploadQueueFileContents{};
    }
    // A decoding error moves the file aside as well, including the one for a null provider, so the
    // provider must be at hand before a queue with packages is read.
    auto contents = decodeUploadQueueFile(**text, provider);
    if (!contents) {
        return std::unexpected(movedAside(file, contents.error().description()));
    }
    return contents;
}

UploadQueueFileWriter::UploadQueueFileWriter(std::filesystem::path file)
    : file_(std::move(file))
{
}

// Writes the current queue, with one thread writing at a time. A call that finds a write under way
// only sets pending_ and returns success at once; the outcome of the write that covers it goes to
// the thread doing the writing. Five such calls during one write lead to one further pass, not
// five.
common::Result<void, BusinessError> UploadQueueFileWriter::save(const Snapshot& snapshot)
{
    {
        std::lock_guard lock(mutex_);
        if (writing_) {
            pending_ = true;
            return {};
        }
        writing_ = true;
    }
    common::Result<void, BusinessError> result;
    try {
        for (;;) {
            // Taken anew in each pass and without holding mutex_, so the pass made for a folded
            // call sees the changes that preceded that call, and other threads can still fold in
            // meanwhile.
            const auto contents = snapshot();
            std::uint64_t written = 0;
            if (holdsUploads(contents)) {
                uploadLog().info("persisting queue to {}", file_.string());
                const auto text = encode(contents);
                if (const auto error = writePrivateFileAtomically(file_, text)) {
                    uploadLog().error("cannot write " + file_.string() + ": " + error.message());
                    // A failed write does not end the loop. If another pass is pending, its
                    // outcome replaces this one, so the caller gets the result of the last pass.
                    result = std::unexpected(BusinessError::unableToSave("upload.queue: " + error.message()));
                } else {
                    result = {};
                    written = text.size();
                }
            } else {
                uploadLog().info("deleting queue file because of empty queue");
                std::error_code ignored;
                // An empty queue is stored as no file at all, which readUploadQueueFile turns back
                // into empty contents.
                std::filesystem::remove(file_, ignored);
                result = {};
            }
            std::lock_guard lock(mutex_);
            // Counts passes, including deletions and failed writes, while bytesWritten_ grows only
            // by texts that were written.
            ++writeCount_;
            bytesWritten_ += written;
            // pending_ is tested and writing_ cleared under one lock. A save arriving just then
            // either set pending_ in time for another pass or finds writing_ false and writes by
            // itself; a gap between the two steps could lose its request.
            if (!pending_) {
                writing_ = false;
                return result;
            }
            pending_ = false;
        }
    } catch (...) {
        // A snapshot or an encoding that throws must not leave every later
        // save folding into a write that never comes.
        std::lock_guard lock(mutex_);
        writing_ = false;
        pending_ = false;
        throw;
    }
}

std::uint64_t UploadQueueFileWriter::writeCount() const
{
    std::lock_guard lock(mutex_);
    return writeCount_;
}

std::uint64_t UploadQueueFileWriter::bytesWritten() const
{
    std::lock_guard lock(mutex_);
    return bytesWritten_;
}

} // namespace korvana::business
