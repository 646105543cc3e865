/*
 * Tests how an upload queue is turned into JSON text and back, and how that text is kept on disk.
 * Helpers build one well-formed package as JSON, and each test patches only the keys it is about
 * before decoding it through a fixed upload folder. The first fixture works on text in memory; the
 * second adds an account folder with a queue file, where a writer saves contents that a callback
 * supplies and a separate read function loads them again. The on-disk tests also cover what
 * surrounds a write: permissions, removal of an empty queue, overlapping saves, unreadable files
 * and leftover temporaries.
 */
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/uploads/UploadQueueFile.h>

#include <support/BusinessTestSupport.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace korvana::business {
namespace {


/// The upload folder a stored item is read into.
class FixedUploadFolder final : public UploadDirectoryProvider {
public:
    explicit FixedUploadFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<std::filesystem::path> fileUploadDirectoryURL() const override { return folder_; }

private:
    std::filesystem::path folder_;
};

/// One package object with one item, each key replaceable by a merge patch
/// (null removes a key; a patch that is no object, `{}` included, changes
/// nothing).
nlohmann::json queuePackage(const nlohmann::json& packagePatch = nlohmann::json::object(),
                            const nlohmann::json& itemPatch = nlohmann::json::object())
{
    // These defaults must decode without a patch, since many tests change a single key and blame
    // the outcome on it. The two nulls stay in the text as explicit nulls, whereas a null given in
    // a patch takes the key out.
    nlohmann::json item = {{"relativePath", "copy-1"},
                           {"isUpdateToExistingItem", false},
                           {"name", "photo.jpg"},
                           {"fileIdentifier", nullptr},
                           {"progress", {{"completedUnitCount", 5}, {"totalUnitCount", 12}}},
                           {"status", {{"base", 10}}},
                           {"taskIdentifier", nullptr}};
    // A merge patch that is not an object replaces its whole target. `{}` passed for a json
    // parameter is null, not an empty object, so without this check the item itself would become
    // null.
    if (itemPatch.is_object()) {
        item.merge_patch(itemPatch);
    }
    // The patched item goes in here, before the package patch is applied. Merge patches replace
    // arrays whole, so a package patch that names "items" discards the item together with its own
    // patch.
    nlohmann::json package = {{"label", "photo.jpg"},
                              {"options", 1},
                              {"modDate", 0},
                              {"created", 86400.5},
                              {"parentDirectoryPath", "/Photos"},
                              {"items", nlohmann::json::array({item})},
                              {"identifier", {{"value", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}},
                              {"onExist", 1}};
    if (packagePatch.is_object()) {
        package.merge_patch(packagePatch);
    }
    return package;
}

std::string queueText(const nlohmann::json& package)
{
    // The file is one flat array in which a priority number is followed by its list of packages.
    // Here 0 and 20 have empty lists and 10 holds the package, so a helper looking for the package
    // has to skip an empty list first.
    return nlohmann::json::array({0, nlohmann::json::array(), 10, nlohmann::json::array({package}), 20,
                                  nlohmann::json::array()})
        .dump();
}

class UploadQueueFileTest : public ::testing::Test {
protected:
    common::Result<UploadQueueFileContents, BusinessError> decode(const std::string& text)
    {
        return decodeUploadQueueFile(text, &provider);
    }
    /// The one package of a file that must decode.
    UploadPackageRecord onlyPackage(const std::string& text)
    {
        // The function returns a value, so the ASSERT macros, which return nothing, cannot be used
        // here. A failed decode is recorded, value_or then supplies empty contents, and the caller
        // gets a default record without items.
        auto contents = decode(text);
        EXPECT_TRUE(contents.has_value()) << contents.error().description();
        for (auto& [priority, records] : contents.value_or(UploadQueueFileContents{})) {
            if (!records.empty()) {
                return records.front();
            }
        }
        ADD_FAILURE() << "no package";
        return {};
    }

    // Must stay declared before the provider, whose initializer calls folder.path(); members are
    // built in the order of their declaration.
    platform::testing::TemporaryFolder folder;
    FixedUploadFolder provider{folder.path()};
};

// Reads a package with the optional keys filled in, then encodes the record again, because some
// fields are meant to come back in another form than they were read.
TEST_F(UploadQueueFileTest, AHandWrittenPackageReadsWithEveryField)
{
    // The null for "isUpdateToExistingItem" removes that key, so the check for false below shows
    // that an absent flag reads as false. The parent identifier is added beside the default path,
    // which leaves both in the text.
    const auto record = onlyPackage(queueText(queuePackage(
        {{"options", 3},
         {"userInfo", {{"k", "v"}}},
         {"chunkSize", 1000000},
         {"customAccessToken", "secret-token"},
         {"parentDirectoryIdentifier", {{"value", "d-7"}}}},
        {{"fileIdentifier", {{"value", "f-1"}}}, {"taskIdentifier", 17}, {"isUpdateToExistingItem", nullptr}})));
    EXPECT_EQ(record.label, "photo.jpg");
    EXPECT_EQ(record.options.rawValue, 3);
    EXPECT_EQ(record.userInfo, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(record.chunkSize, 1000000U);
    EXPECT_EQ(record.customAccessToken, "secret-token");
    // The identifier wins over the path when both are there.
    EXPECT_EQ(record.parentDirectory, StringIdentifierOrPath::identifier("d-7"));
    EXPECT_EQ(record.onExist, ItemExistBehavior::rename);
    EXPECT_EQ(record.identifier.value.uppercaseText(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    // Seconds since 2001-01-01 00:00:00 UTC.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(record.uploadModificationDate), 978307200);
    // 86400.5 seconds against 0 gives 86400500 milliseconds: one day and a half second. Comparing
    // the difference shows that the fraction survives, which the check in whole seconds above
    // cannot.
    EXPECT_EQ(record.created - record.uploadModificationDate, std::chrono::milliseconds(86400500));
    ASSERT_EQ(record.items.size(), 1U);
    const auto& item = *record.items.front();
    EXPECT_EQ(item.relativePath(), "copy-1");
    EXPECT_FALSE(item.isUpdateToExistingItem());
    EXPECT_EQ(item.fileIdentifier(), ItemIdentifier{"f-1"});
    EXPECT_EQ(item.taskIdentifier(), 17);
    EXPECT_EQ(item.progress().completedUnitCount(), 5U);
    EXPECT_EQ(item.progress().totalUnitCount(), 12U);
    EXPECT_EQ(item.fileUploadDirectoryURL(), folder.path());
    EXPECT_EQ(item.dataFileURL().value_or(""), folder.path() / "copy-1");

    // Saved again: options without the quota skip, the token kept, the
    // parent by identifier only, upper-case identifier, all priorities.
    const auto saved = nlohmann::json::parse(encodeUploadQueueFile({{UploadPriority::low, {record}}}));
    // Index 0 of the saved array is the priority and index 1 its list, so this is the first
    // package of the only priority passed in.
    const auto& package = saved.at(1).at(0);
    // The record held 3 after reading and is written as 1: the bit worth 2 is dropped on saving,
    // not on reading.
    EXPECT_EQ(package.at("options"), 1);
    EXPECT_EQ(package.at("customAccessToken"), "secret-token");
    // The text that was read had both keys. Only the identifier was kept in the record, so the
    // path cannot come back.
    EXPECT_FALSE(package.contains("parentDirectoryPath"));
    EXPECT_EQ(package.at("identifier").at("value"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(package.at("modDate"), 0.0);
    EXPECT_EQ(package.at("created"), 86400.5);
    // The key was absent in the text that was read, yet it is written out with its value.
    EXPECT_EQ(package.at("items").at(0).at("isUpdateToExistingItem"), false);
}

// Runs each status through a decode and an encode. A status that reads fully must come back
// unchanged, while one with an unreadable reason must come back as the bare base.
TEST_F(UploadQueueFileTest, EveryStatusAndErrorCodeReadsAndIsWrittenTheSame)
{
    struct Case {
        nlohmann::json status;
        UploadStatus::Base base;
        // Empty both when the status has no reason and when it has one that does not read; the
        // decoded item looks the same in the two cases.
        std::optional<UploadError::Kind> reason;
    };
    // The value 30 stands here twice: with "details" it reads as a reason, without them the reason
    // is dropped. The values 99 and 15 show that a number above or between the known ones is
    // dropped too, without failing the file.
    const std::vector<Case> cases{
        {{{"base", 0}}, UploadStatus::Base::completed, std::nullopt},
        {{{"base", 10}}, UploadStatus::Base::planned, std::nullopt},
        {{{"base", 20}}, UploadStatus::Base::active, std::nullopt},
        {{{"base", 30}}, UploadStatus::Base::paused, std::nullopt},
        {{{"base", 35}}, UploadStatus::Base::cancelling, std::nullopt},
        {{{"base", 40}}, UploadStatus::Base::cancelled, std::nullopt},
        {{{"base", 50}}, UploadStatus::Base::failed, std::nullopt},
        {{{"base", 50}, {"failureReason", {{"value", 10}}}}, UploadStatus::Base::failed, UploadError::Kind::alreadyAdded},
        {{{"base", 50}, {"failureReason", {{"value", 20}}}}, UploadStatus::Base::failed, UploadError::Kind::notFound},
        {{{"base", 50}, {"failureReason", {{"value", 30}, {"details", "why"}}}},
         UploadStatus::Base::failed,
         UploadError::Kind::unexpectedSituation},
        {{{"base", 50}, {"failureReason", {{"value", 40}}}}, UploadStatus::Base::failed, UploadError::Kind::error},
        {{{"base", 50}, {"failureReason", {{"value", 50}}}}, UploadStatus::Base::failed, UploadError::Kind::invalidStatus},
        {{{"base", 50}, {"failureReason", {{"value", 60}}}}, UploadStatus::Base::failed, UploadError::Kind::fileTooLarge},
        {{{"base", 50}, {"failureReason", {{"value", 70}}}},
         UploadStatus::Base::failed,
         UploadError::Kind::insufficientStorage},
        // A reason that does not read leaves a failure without reason.
        {{{"base", 50}, {"failureReason", {{"value", 99}}}}, UploadStatus::Base::failed, std::nullopt},
        {{{"base", 50}, {"failureReason", {{"value", 15}}}}, UploadStatus::Base::failed, std::nullopt},
        {{{"base", 50}, {"failureReason", {{"value", 30}}}}, UploadStatus::Base::failed, std::nullopt},
        {{{"base", 50}, {"failureReason", "x"}}, UploadStatus::Base::failed, std::nullopt},
    };
    for (const auto& [status, base, reason] : cases) {
        SCOPED_TRACE(status.dump());
        // The patch is merged into the default status, so "base" is overwritten and
        // "failureReason" is added beside it.
        const auto record = onlyPackage(queueText(queuePackage({}, {{"status", status}})));
        // A failed decode has already been recorded by the helper and yields no items; calling
        // front() on the empty list would be undefined, so the loop goes on to the next case.
        if (record.items.empty()) {
            continue;
        }
        const auto read = record.items.front()->status();
        EXPECT_EQ(read.base(), base);
        EXPECT_EQ(read.error() ? std::optional(read.error()->kind()) : std::nullopt, reason);
        if (reason == UploadError::Kind::unexpectedSituation) {
            EXPECT_EQ(read.error()->text(), "why");
        }
        const auto saved = nlohmann::json::parse(encodeUploadQueueFile({{UploadPriority::high, {record}}}));
        const auto& written = saved.at(1).at(0).at("items").at(0).at("status");
        // With a reason of value 20 the whole status is expected back. With value 99, {"base": 50,
        // "failureReason": {"value": 99}} is expected back as {"base": 50}, since the unread
        // reason was not kept.
        const nlohmann::json expected = reason ? status : nlohmann::json{{"base", status.at("base")}};
        EXPECT_EQ(written, expected);
    }
}

TEST_F(UploadQueueFileTest, PrioritiesInAnyOrderAndARepeatedOneKeepsItsLastList)
{
    const auto one = queuePackage();
    // A different label and identifier make this a separate package, so the label found below
    // tells which of the two lists for priority 20 was kept.
    const auto other = queuePackage({{"label", "other"}, {"identifier", {{"value", "1F8FAD5B-D9CB-469F-A165-70867728950E"}}}});
    const auto contents =
        decode(nlohmann::json::array({20, nlohmann::json::array({one}), 10, nlohmann::json::array(), 20,
                                      nlohmann::json::array({other})})
                   .dump());
    ASSERT_TRUE(contents.has_value()) << contents.error().description();
    // Three pairs go in and two come out. Priority 20 keeps the place of its first appearance but
    // takes the list of its last, and the priority that the text does not name is not added.
    ASSERT_EQ(contents->size(), 2U);
    EXPECT_EQ(contents->at(0).first, UploadPriority::low);
    ASSERT_EQ(contents->at(0).second.size(), 1U);
    EXPECT_EQ(contents->at(0).second.front().label, "other");
    EXPECT_EQ(contents->at(1).first, UploadPriority::high);
    // An empty array has an even length of zero, so it is a valid file with no priorities.
    EXPECT_TRUE(decode("[]").has_value());
}

// Each text has one fault that must fail the entire decode instead of yielding the parts that did
// read. The expected fragment ties the failure to that fault, so a case cannot pass because of
// some other error.
TEST_F(UploadQueueFileTest, DamagedOrHostileFilesFailAsAWholeWithAClearError)
{
    // The brackets are also never closed, so expecting "nested deeper" instead of "not JSON" shows
    // that the depth limit is reported ahead of the syntax error.
    std::string deep(100000, '[');
    const std::string valid = queueText(queuePackage());
    struct Case {
        std::string name;
        std::string text;
        std::string expected; // part of the error's description
    };
    // Cases that patch a key with null test its absence, because the patch removes it. The 1e300
    // case is a valid JSON number far beyond any 64-bit count of clock ticks, so it needs a range
    // check: converting such a double to an integer is undefined in C++. The "userInfo.k" case
    // expects the error to name the nested key at fault.
    const std::vector<Case> cases{
        {"empty", "", "not JSON"},
        {"truncated", valid.substr(0, valid.size() / 2), "not JSON"},
        {"garbage", "\x89PNG\r\n\x1a\n\xff\xfe", "not JSON"},
        {"deeply nested", deep, "nested deeper"},
        {"object at the top", "{}", "not an array"},
        {"odd length", "[0]", "odd number"},
        {"unknown priority", "[5, []]", "unknown priority 5"},
        {"priority as text", "[\"10\", []]", "not an integer"},
        {"unknown status", queueText(queuePackage({}, {{"status", {{"base", 25}}}})), "unknown status 25"},
        {"no status", queueText(queuePackage({}, {{"status", nullptr}})), "\"status\" is missing"},
        {"empty items", queueText(queuePackage({{"items", nlohmann::json::array()}})), "formatError(0)"},
        {"no parent", queueText(queuePackage({{"parentDirectoryPath", nullptr}})),
         "neither parent directory ID nor path was set"},
        {"no identifier", queueText(queuePackage({{"identifier", nullptr}})), "\"identifier\" is missing"},
        {"identifier no UUID", queueText(queuePackage({{"identifier", {{"value", "../x"}}}})), "not a UUID"},
        {"negative count", queueText(queuePackage({}, {{"progress", {{"completedUnitCount", -1}, {"totalUnitCount", 1}}}})),
         "not an unsigned integer"},
        {"unknown on-exist", queueText(queuePackage({{"onExist", 3}})), "unknown behaviour 3"},
        {"date as text", queueText(queuePackage({{"created", "yesterday"}})), "not a date"},
        {"date out of range", queueText(queuePackage({{"created", 1e300}})), "date out of range"},
        {"user info not text", queueText(queuePackage({{"userInfo", {{"k", 1}}}})), "userInfo.k"},
    };
    for (const auto& [name, text, expected] : cases) {
        SCOPED_TRACE(name);
        const auto decoded = decode(text);
        // Stops the test before error() is called on a result that holds a value; the cases after
        // it are then not run.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_NE(decoded.error().description().find(expected), std::string::npos) << decoded.error().description();
    }
    // Without an upload manager to read items into, every item fails.
    const auto orphan = decodeUploadQueueFile(valid, nullptr);
    ASSERT_FALSE(orphan.has_value());
    EXPECT_NE(orphan.error().description().find("decoder.userInfo does not contain UploadPackageDelegate"),
              std::string::npos);
}

// Unlike the damage tested above, a bad relative path does not fail the file. The item is kept as
// failed and has no data file URL, so nothing can open the named path through it.
TEST_F(UploadQueueFileTest, ItemsNamingFilesOutsideTheUploadFolderReadAsFailedItems)
{
    // Joining an absolute path such as "/etc/passwd" to a folder with std::filesystem discards the
    // folder, and the ".." forms climb out of it. "a/b" would stay beneath the folder and is
    // refused all the same.
    for (const std::string path : {"../x", "/etc/passwd", "a/b", ".."}) {
        SCOPED_TRACE(path);
        const auto record = onlyPackage(queueText(queuePackage({}, {{"relativePath", path}})));
        ASSERT_EQ(record.items.size(), 1U);
        const auto status = record.items.front()->status();
        EXPECT_EQ(status, UploadStatus::failed());
        EXPECT_EQ(status.error()->kind(), UploadError::Kind::unexpectedSituation);
        EXPECT_FALSE(record.items.front()->dataFileURL().has_value());
    }
}

// Adds the paths of a queue file one level below the temporary folder. The account folder is not
// created here: tests that save leave that to the writer, and a test that plants files first must
// create it.
class UploadQueueFileOnDisk : public UploadQueueFileTest {
protected:
    std::filesystem::path accountFolder() const { return folder.path() / "account"; }
    std::filesystem::path queueFile() const { return accountFolder() / "upload.queue"; }

    // Puts the package in the middle of three priorities, which is why tests read it back with
    // at(1) after a save.
    UploadQueueFileContents contentsWith(const std::string& label)
    {
        auto record = onlyPackage(queueText(queuePackage({{"label", label}})));
        return {{UploadPriority::mandatory, {}}, {UploadPriority::high, {record}}, {UploadPriority::low, {}}};
    }
};

// Follows one writer through four saves: a plain one, one with names that are not UTF-8, and two
// with nothing to keep. The order matters, as the later checks on an empty folder and on the write
// count build on the earlier saves.
TEST_F(UploadQueueFileOnDisk, WritesArePrivateAndWholeAndAnEmptyQueueRemovesTheFile)
{
    UploadQueueFileWriter writer(queueFile());
    // The account folder does not exist yet, so this save has to create it as well as the file.
    // The contents come from a callback, which lets the writer decide when to take them.
    ASSERT_TRUE(writer.save([&] { return contentsWith("first"); }));
    struct stat fileStatus {};
    struct stat folderStatus {};
    ASSERT_EQ(::stat(queueFile().c_str(), &fileStatus), 0);
    ASSERT_EQ(::stat(accountFolder().c_str(), &folderStatus), 0);
    // The mask 07777 keeps the set-ID and sticky bits along with the permissions, so a stray
    // special bit fails the check as well.
    EXPECT_EQ(fileStatus.st_mode & 07777, 0600U);
    EXPECT_EQ(folderStatus.st_mode & 07777, 0700U);
    const auto written = nlohmann::json::parse(platform::testing::readFile(queueFile()));
    // Three priorities, each with its number and its list, make six elements.
    EXPECT_EQ(written.size(), 6U) << "all three priorities, empty lists included";
    EXPECT_EQ(writer.bytesWritten(), platform::testing::readFile(queueFile()).size());

    const auto read = readUploadQueueFile(queueFile(), &provider);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(read->at(1).second.front().label, "first");

    // A local file name may be any bytes: one that is not UTF-8 is written
    // with the replacement character instead of failing every save.
    ASSERT_TRUE(writer.save([&] {
        auto contents = contentsWith("first");
        // The byte E9 opens a longer UTF-8 sequence that never follows. By default nlohmann's dump
        // throws on such text, so the encoder has to ask for replacement; the byte comes back as
        // EF BF BD, the UTF-8 form of U+FFFD.
        contents[1].second.front().label = "caf\xe9";
        contents[1].second.front().items.front()->setName("na\xefve.txt");
        return contents;
    }));
    const auto replaced = readUploadQueueFile(queueFile(), &provider);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().description();
    EXPECT_EQ(replaced->at(1).second.front().label, "caf\xef\xbf\xbd");
    EXPECT_EQ(replaced->at(1).second.front().items.front()->name(), "na\xef\xbf\xbdve.txt");

    // A priority with an empty list counts as an empty queue, just like contents with no priority
    // at all.
    ASSERT_TRUE(writer.save([] { return UploadQueueFileContents{{UploadPriority::high, {}}}; }));
    EXPECT_FALSE(std::filesystem::exists(queueFile()));
    ASSERT_TRUE(writer.save([] { return UploadQueueFileContents{}; })) << "no file to remove is no failure";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(accountFolder()), {}), 0) << "no temporary left";
    // Two saves wrote the file, one removed it and one found nothing to remove; all four are
    // counted.
    EXPECT_EQ(writer.writeCount(), 4U);
}

// One writer lives through the whole chain of changes, and after each save the file must match a
// fresh encoding of the current contents byte for byte. Text kept from an earlier write would show
// up as a difference.
TEST_F(UploadQueueFileOnDisk, EveryWriteHoldsEachPackageAsItIsThenFinishedOnesIncluded)
{
    UploadQueueFileWriter writer(queueFile());
    const auto package = [&](const std::string& label, const std::string& identifier, int base) {
        return onlyPackage(queueText(queuePackage({{"label", label}, {"identifier", {{"value", identifier}}}},
                                                  {{"status", {{"base", base}}}})));
    };
    UploadQueueFileContents contents{
        {UploadPriority::mandatory, {package("done", "0F8FAD5B-D9CB-469F-A165-70867728950E", 0)}},
        {UploadPriority::high, {package("going", "1F8FAD5B-D9CB-469F-A165-70867728950E", 20)}},
        {UploadPriority::low, {package("waiting", "2F8FAD5B-D9CB-469F-A165-70867728950E", 10)}}};
    // These two references point into the vectors of contents. They end when those vectors are
    // cleared in a later step, so steps after that one must not use them.
    auto& done = contents[0].second.front();
    auto& going = contents[1].second.front();
    // Looks the item up on each call, because a later step replaces the whole record and with it
    // the item.
    const auto waiting = [&]() -> UploadItem& { return *contents[2].second.front().items.front(); };
    // The steps run in order on the same contents, each starting from what the one before left, so
    // moving one changes what the following ones test.
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"first write", [] {}},
        {"nothing changed", [] {}},
        {"a package finishes", [&] {
             // 12 is the default total, so the item is complete in its count as well as in its
             // status.
             going.items.front()->progress().setCompletedUnitCount(12);
             going.items.front()->setStatus(UploadStatus::completed());
         }},
        {"a finished package is no longer hidden", [&] { done.options = UploadOptions{0}; }},
        {"a finished package's token changes", [&] { done.customAccessToken = "token"; }},
        // Every field the file keeps of a waiting item, one write each.
        {"its create is sent", [&] { waiting().setCreateSent(true); }},
        {"the server named its file", [&] {
             waiting().setFileIdentifier(ItemIdentifier{"remote-1"});
             waiting().setName("renamed.bin");
         }},
        {"a background task carries it", [&] { waiting().setTaskIdentifier(7); }},
        {"bytes are confirmed", [&] { waiting().progress().setCompletedUnitCount(5); }},
        {"the total changes", [&] { waiting().progress().setTotalUnitCount(40); }},
        {"it fails with a reason", [&] { waiting().setStatus(UploadStatus::failed(UploadError::fileTooLarge())); }},
        {"the same package read again from another file", [&] {
             // The identifier stays the same while the label and status differ, so a writer that
             // recognised a package by its identifier alone would leave the old text in the file.
             contents[2].second.front() = package("waiting, read again", "2F8FAD5B-D9CB-469F-A165-70867728950E", 30);
         }},
        {"a finished package leaves and another moves", [&] {
             // The copy has to be made before the clears below, since the record it is taken from
             // lives in one of the cleared vectors.
             contents[2].second.push_back(going);
             contents[0].second.clear();
             contents[1].second.clear();
         }},
        {"one identifier twice, as a file written by hand may hold it", [&] {
             // The last record of the low list is the one moved there in the step before, so the
             // same identifier now stands under two priorities and both must be written.
             contents[1].second.push_back(contents[2].second.back());
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change();
        ASSERT_TRUE(writer.save([&] { return contents; }));
        EXPECT_EQ(platform::testing::readFile(queueFile()), encodeUploadQueueFile(contents));
    }
    const auto read = readUploadQueueFile(queueFile(), &provider);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    // The low list now holds the package that was read again, with base 30 for paused, followed by
    // the finished one moved in behind it.
    ASSERT_EQ(read->at(2).second.size(), 2U);
    EXPECT_EQ(read->at(2).second.front().items.front()->status(), UploadStatus::paused());
    EXPECT_EQ(read->at(2).second.back().items.front()->status(), UploadStatus::completed());
}

// Holds the first save inside its snapshot while a second one is asked, which fixes the overlap
// without relying on timing. The second call must return at once and leave its write to the save
// already running.
TEST_F(UploadQueueFileOnDisk, ASaveAskedDuringAWriteFoldsIntoTheNextWriteWithTheLatestState)
{
    UploadQueueFileWriter writer(queueFile());
    std::atomic<int> state{1};
    std::promise<void> firstSnapshotTaken;
    std::promise<void> secondSaveReturned;
    auto secondSaveDone = secondSaveReturned.get_future().share();
    std::atomic<int> snapshots{0};
    const auto snapshot = [&] {
        // Read before the wait below, so the first snapshot keeps the value 1 although the main
        // thread sets 2 in the meantime.
        const int taken = state.load();
        // Only the first call signals and waits. A later call would set the promise a second time,
        // which throws.
        if (snapshots++ == 0) {
            firstSnapshotTaken.set_value();
            secondSaveDone.wait(); // the first write is under way while the second save is asked
        }
        return contentsWith("state-" + std::to_string(taken));
    };
    std::thread first([&] { EXPECT_TRUE(writer.save(snapshot)); });
    // Makes sure that the first save is already taking its snapshot; otherwise the second could
    // start first and be the one that blocks.
    firstSnapshotTaken.get_future().wait();
    state = 2;
    // If this call waited for the running write the test would hang, because the first snapshot is
    // released only after it returns.
    EXPECT_TRUE(writer.save(snapshot));
    EXPECT_EQ(writer.writeCount(), 0U) << "the second save did not write beside the first";
    secondSaveReturned.set_value();
    first.join();
    // The first save writes state 1, then sees that another was asked for and writes again with a
    // new snapshot, so two calls give two writes and the file ends with state 2.
    EXPECT_EQ(writer.writeCount(), 2U);
    EXPECT_EQ(snapshots.load(), 2);
    const auto read = readUploadQueueFile(queueFile(), &provider);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->at(1).second.front().label, "state-2");
}

// The exception must reach the caller and still end the running save. If the writer stayed marked
// as busy, the next save would be left to a write that no longer exists; the count of 1 shows that
// it wrote by itself and that the failed one was not counted.
TEST_F(UploadQueueFileOnDisk, ASnapshotThatThrowsLeavesTheWriterFreeForTheNextSave)
{
    UploadQueueFileWriter writer(queueFile());
    EXPECT_THROW((void)writer.save([]() -> UploadQueueFileContents { throw std::bad_alloc(); }), std::bad_alloc);
    ASSERT_TRUE(writer.save([&] { return contentsWith("after"); }));
    EXPECT_EQ(writer.writeCount(), 1U);
    EXPECT_TRUE(std::filesystem::exists(queueFile()));
}

// Four threads with 25 saves each raise the counter to 100. Each raises it before its save and the
// snapshot reads it when it is taken, so the save after the last increment is bound to see 100.
TEST_F(UploadQueueFileOnDisk, ManyThreadsSavingLeaveAWholeFileWithTheLastState)
{
    UploadQueueFileWriter writer(queueFile());
    std::atomic<int> counter{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&] {
            for (int save = 0; save < 25; ++save) {
                ++counter;
                EXPECT_TRUE(writer.save([&] { return contentsWith("n-" + std::to_string(counter.load())); }));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto read = readUploadQueueFile(queueFile(), &provider);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(read->at(1).second.front().label, "n-100");
    // Saves that overlap may share a write, so 100 is an upper limit and not the exact count.
    EXPECT_LE(writer.writeCount(), 100U);
}

// Plants four kinds of unusable queue file in turn. Each must give an error, leave the queue's
// name free and turn up under the ".corrupt" name, with the data files beside it untouched.
TEST_F(UploadQueueFileOnDisk, AFileThatDoesNotReadIsMovedAsideAndTheDataFilesStay)
{
    std::filesystem::create_directories(accountFolder());
    platform::testing::writeFile(accountFolder() / "copy-1", "data");
    // The content is a valid queue, so when the link to it is refused the cause is the link itself
    // and not what it leads to.
    platform::testing::writeFile(folder.path() / "elsewhere", "[0, []]");
    const std::string truncated = queueText(queuePackage()).substr(0, 40);
    struct Case {
        std::string name;
        std::function<void()> plant;
        // Left empty where the content is not compared: for the link, the folder and the oversized
        // file only the move is checked.
        std::string asideContent;
    };
    const std::vector<Case> cases{
        {"truncated", [&] { platform::testing::writeFile(queueFile(), truncated); }, truncated},
        {"a symbolic link", [&] { std::filesystem::create_symlink(folder.path() / "elsewhere", queueFile()); }, ""},
        {"a folder", [&] { std::filesystem::create_directory(queueFile()); }, ""},
        {"too large",
         [&] {
             platform::testing::writeFile(queueFile(), "[");
             // Grows the file to one byte over the limit, the smallest size that must be refused.
             std::filesystem::resize_file(queueFile(), maximumUploadQueueFileSize + 1);
         },
         ""},
    };
    for (const auto& [name, plant, asideContent] : cases) {
        SCOPED_TRACE(name);
        plant();
        // Has to exist before the read so that it catches the lines logged during it.
        testing::AllLogLines log;
        const auto read = readUploadQueueFile(queueFile(), &provider);
        ASSERT_FALSE(read.has_value());
        // symlink_status looks at the name itself. A plain exists() would follow the link and
        // answer for its target instead.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(queueFile())));
        const auto aside = accountFolder() / "upload.queue.corrupt";
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside)));
        if (!asideContent.empty()) {
            EXPECT_EQ(platform::testing::readFile(aside), asideContent);
        }
        EXPECT_FALSE(log.linesContaining("moved aside to upload.queue.corrupt").empty());
        // Frees the name for the next case, so that each one proves its own move. For a symbolic
        // link remove_all deletes the link and not its target.
        std::filesystem::remove_all(aside);
    }
    EXPECT_EQ(platform::testing::readFile(accountFolder() / "copy-1"), "data");
    EXPECT_EQ(platform::testing::readFile(folder.path() / "elsewhere"), "[0, []]");
    // The queue was moved aside, so this reads a file that is not there, which counts as an empty
    // queue and not as an error.
    const auto none = readUploadQueueFile(queueFile(), &provider);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}


// The cleanup is expected from the read, not from the writer. It must remove only regular files
// whose name is the queue's temporary prefix followed by six characters, as in "a1B2c3".
TEST_F(UploadQueueFileOnDisk, AWriteCutShortByTheProcessEndingLeavesNoTemporaryAfterTheNextRead)
{
    UploadQueueFileWriter writer(queueFile());
    ASSERT_TRUE(writer.save([&] { return contentsWith("kept"); }));
    // What a process killed during a write leaves, and look-alikes that stay.
    platform::testing::writeFile(accountFolder() / ".upload.queue.a1B2c3", "half");
    // "longer1" has seven characters, one more than the suffix of a temporary, so the prefix alone
    // must not be enough for removal.
    platform::testing::writeFile(accountFolder() / ".upload.queue.longer1", "not ours");
    platform::testing::writeFile(accountFolder() / ".download.queue.a1B2c3", "another file's");
    platform::testing::writeFile(folder.path() / "elsewhere", "outside");
    // "linked" has the right six characters, so only its being a symbolic link sets it apart from
    // a leftover.
    std::filesystem::create_symlink(folder.path() / "elsewhere", accountFolder() / ".upload.queue.linked");

    const auto read = readUploadQueueFile(queueFile(), &provider);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(read->at(1).second.front().label, "kept");
    EXPECT_FALSE(std::filesystem::exists(accountFolder() / ".upload.queue.a1B2c3"));
    EXPECT_TRUE(std::filesystem::exists(accountFolder() / ".upload.queue.longer1"));
    EXPECT_TRUE(std::filesystem::exists(accountFolder() / ".download.queue.a1B2c3"));
    EXPECT_TRUE(std::filesystem::is_symlink(accountFolder() / ".upload.queue.linked"));
    // Shows that the link was not followed either: its target outside the account folder still has
    // its content.
    EXPECT_EQ(platform::testing::readFile(folder.path() / "elsewhere"), "outside");
}

} // namespace
} // namespace korvana::business
