/*
 * Checks the transformers that turn model values into display texts, numbers, images and colours.
 * The fixture builds one registry whose settings and current time come from callbacks, so a test
 * can change a setting and the next call follows it. Tables of input and expected output run
 * through a helper that looks a transformer up by name. Unsuitable input, such as a missing value
 * or the wrong kind, has a defined outcome there: a fallback text, false or an empty value.
 */
#include <KorvanaAppCore/BackupStatus.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/ValueTransformers.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/Progress.h>

#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace korvana::app {

// Readable failures: texts, numbers and the kind of anything else.
void PrintTo(const Value& value, std::ostream* out)
{
    // Text is quoted so that "3" and the number 3 look different in a failure message; for other
    // kinds only the index of the stored alternative is printed.
    if (const auto* text = value.get<std::string>()) {
        *out << '"' << *text << '"';
    } else if (const auto number = value.integerValue()) {
        *out << *number;
    } else {
        *out << "<value of kind " << value.storage().index() << ">";
    }
}

namespace {

using namespace std::chrono_literals;

/// 2026-12-16 05:30:00 UTC.
const common::Date fixedNow = common::Date(1797399000s);

/// Transformers over the built-in texts, in English and UTC, at a fixed
/// time, with settings the test changes.
struct TransformerFixture : ::testing::Test {
    TransformerSettings settings;
    // The settings lambda reads the member through the fixture on each call, so later changes
    // reach transformers already registered. The set locale and time zone keep expected dates
    // independent of the machine.
    ValueTransformerRegistry registry = ValueTransformerRegistry::registerValueTransformers(
        {[this] { return settings; }, [] { return fixedNow; }, nullptr, "en_US", "UTC"});
    LocalizationController texts;

    Value transform(std::string_view name, const Value& value) const
    {
        // An unknown name fails the test here and yields an empty value instead of a null
        // dereference. That value alone would pass wherever an empty result is expected, so the
        // check on the pointer is needed.
        const auto transformer = registry.find(name);
        EXPECT_NE(transformer, nullptr) << name;
        return transformer ? transformer->transformedValue(value) : Value{};
    }
};

Value list(std::initializer_list<Value> values)
{
    return Value::List(values);
}

std::shared_ptr<const ObjCBackupStatus> status(BackupStatus value)
{
    return std::make_shared<const ObjCBackupStatus>(value);
}

TEST(ValueTransformerRegistry, RegistersEveryTransformerByNameInOrder)
{
    const auto registry = ValueTransformerRegistry::registerValueTransformers();
    // Compared as a whole, so a missing, additional or reordered name fails the test.
    const std::vector<std::string> expected{
        "ProductVersionTransformer", "BackupItemsTransformer", "NextBackupDateTransformer",
        "LatestBackupStatusTransformer", "QuotaOverviewTransformer", "UserButtonTransformer", "UserNameTransformer",
        "SelectiveSyncButtonTransformer", "PathToImageTransformer", "PathToLastPathComponentTransformer",
        "ShareViaEmailTransformer", "ShareInfoMaxDownloadsLimitTransformer",
        "ShareInfoMaxDownloadsSelectionTransformer", "ShareInfoPasswordTransformer", "ShareInfoTtlTransformer",
        "ShareInfoDaysValidLimitTransformer", "StringHasValidEmailsTransformer", "StringIsNotEmptyTransformer",
        "StringIsValidPasswordTransformer", "StringIsValidEncryptionPasswordTransformer", "DataToImageTransformer",
        "CreateBackupProgressTransformer", "BackupProgressTransformer", "BackupDateStatusTransformer",
        "BackupLatestStatusTransformer", "BackupNextTransformer", "RelativeToAbsolutePathTransformer",
        "DownloadQueueCountTransformer", "UploadQueueCountTransformer", "ErrorColorTransformer",
        "RemoteActivityDateTransformer"};
    std::vector<std::string> names;
    for (const auto& entry : registry.entries()) {
        names.push_back(entry.name);
        // These two turn a selected position back into a lifetime or a download limit; the others
        // work one way only.
        const bool reversible =
            entry.name == "ShareInfoTtlTransformer" || entry.name == "ShareInfoMaxDownloadsSelectionTransformer";
        EXPECT_EQ(entry.transformer->allowsReverseTransformation(), reversible) << entry.name;
    }
    EXPECT_EQ(names, expected);
    const std::pair<const char*, ValueClass> classes[] = {
        {"ShareInfoTtlTransformer", ValueClass::number},      {"StringIsNotEmptyTransformer", ValueClass::number},
        {"SelectiveSyncButtonTransformer", ValueClass::number}, {"ShareInfoPasswordTransformer", ValueClass::image},
        {"PathToImageTransformer", ValueClass::image},        {"DataToImageTransformer", ValueClass::image},
        {"ErrorColorTransformer", ValueClass::colour},        {"ShareInfoDaysValidLimitTransformer", ValueClass::string},
        {"UserNameTransformer", ValueClass::string},
    };
    for (const auto& [name, valueClass] : classes) {
        EXPECT_EQ(registry.find(name)->transformedValueClass(), valueClass) << name;
    }
    // A name that was not registered gives null, not a default transformer.
    EXPECT_EQ(registry.find("ShareDownloadTransformer"), nullptr);
}

TEST_F(TransformerFixture, ShareTimeToLiveToAndFromTheValidityChoice)
{
    const auto ttl = registry.find<ShareInfoTtlTransformer>("ShareInfoTtlTransformer");
    ASSERT_NE(ttl, nullptr);
    // Results are positions in this list: 0 for 1 day, 1 for 7, 2 for 30 and 3 for -1, unlimited.
    ttl->setDaysValidLimits({1, 7, 30, -1});
    // Seconds become whole days, at least 1, which are then looked up: 604800 / 86400 is 7 days,
    // position 1, while 3600 rounds to 0, is raised to 1 and gives position 0. Days that match no
    // choice give an empty value, as does the largest integer; text or no value falls back to
    // position 0.
    const std::pair<Value, Value> forward[] = {
        {std::int64_t{604800}, std::int64_t{1}},
        {std::int64_t{3600}, std::int64_t{0}},  // at least one day
        {std::int64_t{43200}, std::int64_t{0}}, // half a day rounds away from zero
        {std::int64_t{-1}, std::int64_t{3}},    // unlimited
        {std::int64_t{86400 * 5}, Value{}},     // not a choice
        {std::int64_t{129600}, Value{}},        // 1.5 days round to 2
        {2592000.0, std::int64_t{2}},
        {"604800", std::int64_t{0}},
        {Value{}, std::int64_t{0}},
        {std::int64_t{INT64_MAX}, Value{}},
    };
    for (const auto& [in, out] : forward) {
        EXPECT_EQ(ttl->transformedValue(in), out);
    }
    // Position 2 gives 30 days in seconds, 2592000. A position outside the list, text or no value
    // gives -1, so an invalid selection means unlimited.
    const std::pair<Value, Value> reverse[] = {
        {std::int64_t{2}, std::int64_t{30 * 86400}}, {std::int64_t{3}, std::int64_t{-1}},
        {std::int64_t{4}, std::int64_t{-1}},        {std::int64_t{-1}, std::int64_t{-1}},
        {"2", std::int64_t{-1}},                    {Value{}, std::int64_t{-1}},
    };
    for (const auto& [in, out] : reverse) {
        EXPECT_EQ(ttl->reverseTransformedValue(in), out);
    }
}

TEST_F(TransformerFixture, DownloadLimitChoicesAndTheirTexts)
{
    const auto selection = registry.find<ShareInfoMaxDownloadsSelectionTransformer>("ShareInfoMaxDownloadsSelectionTransformer");
    ASSERT_NE(selection, nullptr);
    // Before any limits are set, each of these inputs selects position 0, and position 0 reads
    // back as -1, unlimited.
    for (const Value& in : {Value(std::int64_t{10}), Value(std::int64_t{-1}), Value("x"), Value{}}) {
        EXPECT_EQ(selection->transformedValue(in), Value(std::int64_t{0}));
        EXPECT_EQ(selection->reverseTransformedValue(std::int64_t{0}), Value(std::int64_t{-1}));
    }
    selection->setMaxDownloadLimits({1, 10, -1});
    EXPECT_EQ(selection->transformedValue(std::int64_t{10}), Value(std::int64_t{1}));
    EXPECT_EQ(selection->transformedValue(std::int64_t{-1}), Value(std::int64_t{2}));
    EXPECT_EQ(selection->reverseTransformedValue(std::int64_t{2}), Value(std::int64_t{-1}));
    EXPECT_EQ(selection->reverseTransformedValue(std::int64_t{1}), Value(std::int64_t{10}));

    const std::string unlimited = texts.shItemMenuItemMaximumDownloadsUnlimited();
    EXPECT_EQ(transform("ShareInfoMaxDownloadsLimitTransformer", list({1, 10, -1})), list({"1", "10", unlimited}));
    // Only -1 is replaced by the text for unlimited; another negative number such as -7 is written
    // out.
    EXPECT_EQ(transform("ShareInfoDaysValidLimitTransformer", list({-7, -1})),
              list({"-7", texts.shItemMenuItemDaysValidUnlimited()}));
    // One element that is not a number empties the whole result; the 1 before it is not kept.
    EXPECT_EQ(transform("ShareInfoMaxDownloadsLimitTransformer", list({1, "10"})), Value{});
    EXPECT_EQ(transform("ShareInfoMaxDownloadsLimitTransformer", list({})), list({}));
    EXPECT_EQ(transform("ShareInfoDaysValidLimitTransformer", Value{}), Value{});
}

TEST_F(TransformerFixture, AddressListsAndPasswords)
{
    // An element may hold several addresses split by commas, but without a space after the comma;
    // the empty piece left by a trailing comma is ignored. At least one address is needed, and one
    // element that is invalid or not text makes the entire list invalid. Text outside a list is
    // refused.
    const std::pair<Value, bool> addresses[] = {
        {list({"ann@example.com", "bob@example.org"}), true},
        {list({"ann@example.com, bob@example.org"}), false},
        {list({"ann@example.com,"}), true},
        {list({}), false},
        {list({""}), false},
        {list({"ann@example.c"}), false},
        {list({"ann@example.com", 5}), false},
        {"ann@example.com", false},
    };
    for (const auto& [in, valid] : addresses) {
        EXPECT_EQ(transform("StringHasValidEmailsTransformer", in), Value(valid));
    }
    // Lengths of 6 and 20 pass, 5 and 21 fail. The accented cases tell characters from bytes: the
    // first has 5 characters in 6 bytes, the second 6 characters in 7 bytes. Both fail, so a
    // letter outside ASCII is refused even at a valid length.
    const std::pair<Value, bool> passwords[] = {
        {"abcde", false},
        {"abcdef", true},
        {"abcdefghij0123456789", true},
        {"abcdefghij0123456789!", false},
        {"abc de", false},
        {"abcdé", false},
        {"abcdeé", false},
        {"abcdef\xF0\x9F\x98\x80", false},
        {Value{}, false},
        {std::int64_t{123456}, false},
    };
    for (const auto& [in, valid] : passwords) {
        EXPECT_EQ(transform("StringIsValidPasswordTransformer", in), Value(valid));
    }
    // Unlike the password check above, a single space is enough here; the empty text is refused.
    EXPECT_EQ(transform("StringIsValidEncryptionPasswordTransformer", " "), Value(true));
    EXPECT_EQ(transform("StringIsValidEncryptionPasswordTransformer", ""), Value(false));
    EXPECT_EQ(transform("StringIsNotEmptyTransformer", Value{}), Value(false));
}

TEST_F(TransformerFixture, TextTransformers)
{
    const auto user = [](std::string name, std::optional<std::string> mail) -> Value {
        return std::shared_ptr<const ObjCUser>(std::make_shared<ObjCUser>(std::move(name), "acc", std::move(mail), nullptr));
    };
    auto progress = std::make_shared<platform::Progress>(200);
    // 84 of 200 is the 42 percent expected in the backup preparation text; the queue texts show
    // the two counts instead.
    progress->update(84, 200);
    auto backupProgress = std::make_shared<ObjCBackupProgress>();
    // The texts count 1024 bytes to the KB, so these sizes read as 2 KB and 1 KB.
    backupProgress->size.set(2048);
    backupProgress->processedSize.set(1024);
    const Value backup = std::shared_ptr<const ObjCBackupProgress>(backupProgress);
    struct Case {
        std::string name;
        Value in;
        Value out;
    };
    // A user without a name is shown by mail address, and without either as empty text. Trailing
    // slashes do not count in a path, but a path of slashes alone gives "/". The quota of
    // 3221225472 bytes is 3 times 1024 cubed, and half of it reads as 1.5 GB. The preparation text
    // shows a percentage for a plain progress object and sizes for a backup progress.
    const std::vector<Case> cases{
        {"UserNameTransformer", user("", std::nullopt), ""},
        {"UserNameTransformer", user("", "ann@example.com"), "ann@example.com"},
        {"UserNameTransformer", user("Ann", "ann@example.com"), "Ann"},
        {"UserNameTransformer", "just a text", "just a text"},
        {"ProductVersionTransformer", "1.2.3", "Version 1.2.3"},
        {"ProductVersionTransformer", std::int64_t{3}, std::int64_t{3}},
        {"ShareViaEmailTransformer", "Report.pdf", "Share “Report.pdf” by e-mail"},
        {"PathToLastPathComponentTransformer", "/home/ann/Documents/", "Documents"},
        {"PathToLastPathComponentTransformer", "/home/ann/a.txt", "a.txt"},
        {"PathToLastPathComponentTransformer", "/", "/"},
        {"PathToLastPathComponentTransformer", "///", "/"},
        {"PathToLastPathComponentTransformer", "name", "name"},
        {"PathToLastPathComponentTransformer", "", ""},
        {"QuotaOverviewTransformer", std::shared_ptr<const ObjCQuota>(std::make_shared<ObjCQuota>(ObjCQuota{3221225472, 1610612736, 1610612736})), "1.5 GB of 3 GB used"},
        {"QuotaOverviewTransformer", Value{}, texts.geLabelStorageDetailsNotAvailable()},
        {"UserButtonTransformer", Value{}, texts.geButtonSignIn()},
        {"UserButtonTransformer", "anything", texts.geButtonSignOut()},
        {"UploadQueueCountTransformer", progress, "Uploading 84 of 200"},
        {"DownloadQueueCountTransformer", progress, "Downloading 84 of 200"},
        {"DownloadQueueCountTransformer", Value{}, texts.mbMenuItemDownloadQueueCountDetailsNotAvailable()},
        {"CreateBackupProgressTransformer", "a text", Value{}},
        {"CreateBackupProgressTransformer", progress, "Preparing backup… 42%"},
        {"CreateBackupProgressTransformer", backup, "1 KB of 2 KB backed up"},
        {"BackupProgressTransformer", backup, "1 KB of 2 KB restored"},
        {"BackupProgressTransformer", Value{}, texts.brLabelGenericRestoreProgress()},
        {"RemoteActivityDateTransformer", Value{}, "Last Remote Activity: -"},
        {"RemoteActivityDateTransformer", "not a date", "Last Remote Activity: -"},
        {"ErrorColorTransformer", Value{}, Colour::label},
        {"ErrorColorTransformer", true, Colour::systemRed},
        {"ErrorColorTransformer", false, Colour::label},
        {"ShareInfoPasswordTransformer", true, ImageRef{ImageRef::Kind::named, ImageRef::lockLockedName, 0, {}}},
        {"ShareInfoPasswordTransformer", std::int64_t{0}, ImageRef{ImageRef::Kind::named, ImageRef::lockUnlockedName, 0, {}}},
        {"ShareInfoPasswordTransformer", "x", ImageRef{}},
        {"PathToImageTransformer", "/no/such/file", ImageRef{ImageRef::Kind::fileIcon, "/no/such/file", 16, {}}},
        {"PathToImageTransformer", Value{}, ImageRef{ImageRef::Kind::named, ImageRef::cautionName, 0, {}}},
        {"DataToImageTransformer", Value::Bytes{1, 2, 3}, Value{}},
        {"DataToImageTransformer", Value{}, Value{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transform(c.name, c.in), c.out) << c.name;
    }
    const Value png = Value::Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0};
    // The leading bytes mark a PNG and no picture follows, yet an image reference results; the
    // bytes 1, 2, 3 in the table give an empty value.
    ASSERT_NE(transform("DataToImageTransformer", png).get<ImageRef>(), nullptr);
}

TEST_F(TransformerFixture, SettingsAndDateTransformers)
{
    // 2020-03-01 07:15:30 UTC: the daily time is 07:15:30, next at 2026-12-16.
    const Value date = common::Date(1583046930s);
    // With automatic backup off, even a valid date gives the dash.
    for (const Value& in : {Value{}, Value("x"), date}) {
        EXPECT_EQ(transform("NextBackupDateTransformer", in), Value("-"));
        EXPECT_EQ(transform("BackupNextTransformer", in), Value("Next backup: -"));
    }
    settings.backupAutomatically = true;
    // At the fixed time of 05:30 the daily time 07:15 is still ahead, so the next backup is today.
    // The expected text has a narrow no-break space, U+202F, before AM; an ordinary space would
    // not match.
    EXPECT_EQ(transform("NextBackupDateTransformer", date), Value("December 16, 2026 at 7:15\u202FAM"));
    EXPECT_EQ(transform("BackupNextTransformer", date), Value("Next backup: December 16, 2026 at 7:15\u202FAM"));
    // 04:00 has passed today: tomorrow.
    EXPECT_EQ(transform("NextBackupDateTransformer", common::Date(1583035200s)), Value("December 17, 2026 at 4:00\u202FAM"));

    EXPECT_EQ(transform("BackupItemsTransformer", Value{}), Value("-"));
    settings.backupContacts = true;
    settings.backupCalendars = true;
    // The items come from the settings, as the input is empty; contacts precede calendars.
    EXPECT_EQ(transform("BackupItemsTransformer", Value{}), Value(texts.brCheckBoxContacts() + ", " + texts.brCheckBoxCalendars()));

    EXPECT_EQ(transform("RelativeToAbsolutePathTransformer", "docs"), Value("docs"));
    settings.syncRoot = "/home/ann";
    EXPECT_EQ(transform("RelativeToAbsolutePathTransformer", "docs"), Value("/home/anndocs/"));
    EXPECT_EQ(transform("RelativeToAbsolutePathTransformer", std::int64_t{1}), Value(std::int64_t{1}));

    // The result is true only when the launched flag is set and the input is false; the integer 0
    // does not count as false.
    EXPECT_EQ(transform("SelectiveSyncButtonTransformer", false), Value(false));
    settings.isAlreadyLaunched = true;
    EXPECT_EQ(transform("SelectiveSyncButtonTransformer", true), Value(false));
    EXPECT_EQ(transform("SelectiveSyncButtonTransformer", false), Value(true));
    EXPECT_EQ(transform("SelectiveSyncButtonTransformer", std::int64_t{0}), Value(false));
}

TEST_F(TransformerFixture, BackupStatusTransformers)
{
    const common::Date at = common::Date(1797399000s);
    const std::string dateText = "December 16, 2026 at 5:30\u202FAM";
    const std::string failed = texts.brLabelLatestBackupFailed();
    const std::string skipped = texts.brLabelLatestBackupSkipped();
    struct Case {
        Value in;
        std::string dateStatus;
        std::string latest;
    };
    // A dated failure or skip names its date in the first text, while the latest-backup text
    // leaves it out. A success is shown as just its date in both. No status, or a text that merely
    // reads like one, gives a dash.
    const std::vector<Case> cases{
        {status(BackupStatus::failedAt(at)), "Failed on " + dateText, failed},
        {status(BackupStatus::skippedAt(at)), "Skipped on " + dateText, skipped},
        {status(BackupStatus::succeeded(at)), dateText, dateText},
        {status(BackupStatus::failed()), failed, failed},
        {status(BackupStatus::skipped()), skipped, skipped},
        {Value{}, "-", "-"},
        {"succeeded", "-", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transform("BackupDateStatusTransformer", c.in), Value(c.dateStatus));
        EXPECT_EQ(transform("LatestBackupStatusTransformer", c.in), Value(c.latest));
        EXPECT_EQ(transform("BackupLatestStatusTransformer", c.in), Value("Latest backup: " + c.latest));
    }
}

TEST_F(TransformerFixture, HugeOrNonUtf8TextIsRefusedWithOneLogLine)
{
    // One byte past the limit, so a size check that is off by one would show.
    const std::string huge(ValueTransformer::maximumTextSize + 1, 'a');
    // The literal is split because a hex escape takes in all hex digits that follow, and d, e and
    // f are hex digits.
    const std::string broken = "abc\xFF\xFE" "def";
    struct Case {
        std::string name;
        Value in;
        Value out;
    };
    // Refused text leads to the result each transformer has for unsuitable input. Readable text
    // gives the sign-out label, so the sign-in label shows that the broken text was dropped.
    const std::vector<Case> cases{
        {"StringIsValidPasswordTransformer", huge, false},
        {"StringHasValidEmailsTransformer", list({huge + "@example.com"}), false},
        {"PathToLastPathComponentTransformer", huge, Value{}},
        {"ProductVersionTransformer", broken, Value{}},
        {"UserButtonTransformer", broken, texts.geButtonSignIn()},
        {"ShareInfoTtlTransformer", broken, std::int64_t{0}},
    };
    for (const Case& c : cases) {
        // Created anew for each case, so the count covers that case alone.
        platform::testing::LogCapture log("GUI");
        EXPECT_EQ(transform(c.name, c.in), c.out) << c.name;
        EXPECT_EQ(log.records().size(), 1U) << c.name;
    }
    // A long but valid address list is checked in linear time.
    std::string many;
    // Builds 428890 bytes in one element, which the size limit must still admit; the comma after
    // the last address is allowed.
    for (int i = 0; i < 20000; ++i) {
        many += "user" + std::to_string(i) + "@example.com,";
    }
    EXPECT_EQ(transform("StringHasValidEmailsTransformer", list({many})), Value(true));
}

} // namespace
} // namespace korvana::app
