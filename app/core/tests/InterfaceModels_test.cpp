/*
 * Checks how a backup status is read from and written to JSON, how the observable interface models
 * mirror plain values, and how paths, notification identifiers and item statuses map to text. Most
 * checks are tables of input and expected result run through one loop, so a new case is a new row.
 * Decoding and encoding are tied together by feeding each encoded text back to the decoder. The
 * tests share nothing but a constant date and a byte view helper, and can run in any order.
 */
#include <KorvanaAppCore/BackupStatus.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/SharedTypes.h>

#include <KorvanaBusiness/Features.h>
#include <KorvanaPlatform/Progress.h>

#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_set>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;

/// 2001-01-01 00:00:00 UTC.
const common::Date referenceDate = common::Date(978307200s);

// The span is a view, not a copy, so the string must outlive it. A temporary passed inside a call
// lasts until that full expression ends, which is enough here; storing the span of a temporary
// would leave it dangling.
std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Precedence does not go to the member written first: failed beats succeeded and failedAt beats
// skippedAt although each winner stands second in its text. A member of the wrong type is passed
// over, so a text under "failed" lets "succeeded" decide, while false still counts as failed.
TEST(BackupStatus, DecodesTheStoredFormByTheOrderOfItsMembers)
{
    struct Case {
        std::string json;
        std::optional<BackupStatus> expected;
    };
    // Numbers are seconds from the reference date, with fractions and negatives allowed: 60.25
    // gives 60250 ms after it, -1.5 gives 1500 ms before. A number too large for a date, such as
    // 1e300, yields no status. The long bracket runs must also end as no status, however deep the
    // nesting.
    const std::vector<Case> cases{
        {R"({"failed":false})", BackupStatus::failed()},
        {R"({"failed":true})", BackupStatus::failed()},
        {R"({"skipped":false})", BackupStatus::skipped()},
        {R"({"skippedAt":0})", BackupStatus::skippedAt(referenceDate)},
        {R"({"failedAt":-1.5})", BackupStatus::failedAt(referenceDate - 1500ms)},
        {R"({"succeeded":60})", BackupStatus::succeeded(referenceDate + 60s)},
        {R"({"succeeded":60.25,"other":1})", BackupStatus::succeeded(referenceDate + 60250ms)},
        {R"({"succeeded":1,"failed":true})", BackupStatus::failed()},
        {R"({"skippedAt":5,"failedAt":1})", BackupStatus::failedAt(referenceDate + 1s)},
        {R"({"failed":"yes","succeeded":2})", BackupStatus::succeeded(referenceDate + 2s)},
        {R"({"succeeded":"60"})", std::nullopt},
        {R"({"succeeded":1e300})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([{"failed":true}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {"\xFF\xFE{}", std::nullopt},
        {std::string(100000, '['), std::nullopt},
        {std::string(2000, '[') + std::string(2000, ']'), std::nullopt},
    };
    for (const Case& c : cases) {
        // The text is cut to 40 characters so that a failing bracket case does not flood the
        // output.
        EXPECT_EQ(BackupStatus::fromJSON(bytesOf(c.json)), c.expected) << c.json.substr(0, 40);
    }
}

TEST(BackupStatus, EncodesOneMemberNamedAfterTheCase)
{
    // The text is compared exactly: whole seconds carry no decimal point (60, not 60.0), and 1500
    // ms becomes 1.5.
    const std::pair<BackupStatus, std::string> cases[] = {
        {BackupStatus::failed(), R"({"failed":true})"},
        {BackupStatus::skipped(), R"({"skipped":true})"},
        {BackupStatus::succeeded(referenceDate + 60s), R"({"succeeded":60})"},
        {BackupStatus::failedAt(referenceDate - 2s), R"({"failedAt":-2})"},
        {BackupStatus::skippedAt(referenceDate + 1500ms), R"({"skippedAt":1.5})"},
    };
    for (const auto& [status, json] : cases) {
        EXPECT_EQ(status.toJSON(), json);
        EXPECT_EQ(BackupStatus::fromJSON(bytesOf(json)), status) << json;
    }
}

TEST(BackupStatus, TheModelOfDataThatIsNoStatusIsNoneWithOneLogLine)
{
    const auto model = ObjCBackupStatus::make(bytesOf(R"({"succeeded":60})"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->backupStatus.get(), BackupStatus::succeeded(referenceDate + 60s));
    // Capturing starts after the successful call, so the single record counted below belongs to
    // the failed one.
    platform::testing::LogCapture log("GUI");
    EXPECT_EQ(ObjCBackupStatus::make(bytesOf("{}")), nullptr);
    EXPECT_EQ(log.records().size(), 1U);
}

TEST(InterfaceModels, FeaturesUserKeyAndQueueCount)
{
    business::Features features;
    features.backup = business::Features::Backup{true, "/Backups"};
    features.encryption = business::Features::Encryption{false};
    const ObjCFeatures withoutSharing(features);
    ASSERT_NE(withoutSharing.backup.get(), nullptr);
    EXPECT_TRUE(withoutSharing.backup.get()->isEnabled);
    ASSERT_NE(withoutSharing.encryption.get(), nullptr);
    EXPECT_FALSE(withoutSharing.encryption.get()->isEnabled);
    EXPECT_EQ(withoutSharing.sharing.get(), nullptr);

    features.sharing = business::Features::Sharing{};
    // Just the middle flag is false, so a mapping that swapped it with a neighbour would fail the
    // directory check below.
    features.sharing->enabled = {true, false, true};
    const ObjCFeatures withSharing(features);
    ASSERT_NE(withSharing.sharing.get(), nullptr);
    EXPECT_FALSE(withSharing.sharing.get()->isDirectorySharingEnabled);
    EXPECT_TRUE(withSharing.sharing.get()->isFileSharingEnabled);
    EXPECT_TRUE(withSharing.sharing.get()->isShareEmailViaBackendFeatureAvailable);
    EXPECT_EQ(ObjCFeatures().backup.get(), nullptr);

    const ObjCCryptoKey key("KEY-TEXT", std::nullopt);
    EXPECT_EQ(key.stringRepresentation.get(), "KEY-TEXT");
    EXPECT_EQ(key.qrCodeImageData.get(), std::nullopt);

    ObjCUser user("Ann", "acc-1", std::nullopt, nullptr);
    EXPECT_EQ(user.mailAddress.get(), std::nullopt);
    EXPECT_EQ(user.cryptoKey.get(), nullptr);
    std::vector<std::string> seen;
    // Observing does not replay the current value: the empty address would have been recorded as
    // "-", yet only the later set shows up.
    const auto token = user.mailAddress.observe([&](const auto& mail) { seen.push_back(mail.value_or("-")); });
    user.mailAddress.set("ann@example.com");
    EXPECT_EQ(seen, (std::vector<std::string>{"ann@example.com"}));

    const ObjCSyncQueueCount counts;
    ASSERT_NE(counts.download.get(), nullptr);
    ASSERT_NE(counts.upload.get(), nullptr);
    // Two separate progress objects are needed, or uploads would also move the download count.
    EXPECT_NE(counts.download.get(), counts.upload.get());
    EXPECT_EQ(counts.upload.get()->completedUnitCount(), 0);
}

TEST(SharedTypes, RemotePathsNotificationIdentifiersAndStatusTexts)
{
    // Equality covers both members, so the same path with a different encoded form is another key;
    // the set below therefore keeps two of its three entries.
    const RemotePath plain{"/a b", "/a%20b"};
    const RemotePath other{"/a b", "/a b"};
    EXPECT_NE(plain, other);
    EXPECT_EQ(RemotePath::fromPath("/a b/ü"), (RemotePath{"/a b/ü", "/a%20b/%C3%BC"}));
    const std::unordered_set<RemotePath> keys{plain, other, plain};
    EXPECT_EQ(keys.size(), 2U);

    // Matching is exact: a different case, a mere prefix such as "critical" and the empty text
    // give no identifier.
    const std::pair<const char*, std::optional<NotificationIdentifier>> identifiers[] = {
        {"synced", NotificationIdentifier::synced},   {"syncing", NotificationIdentifier::syncing},
        {"offline", NotificationIdentifier::offline}, {"error", NotificationIdentifier::error},
        {"criticalError", NotificationIdentifier::criticalError},
        {"Synced", std::nullopt},                     {"critical", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, identifier] : identifiers) {
        EXPECT_EQ(notificationIdentifier(text), identifier) << text;
        if (identifier) {
            EXPECT_EQ(rawValue(*identifier), text);
        }
    }

    using S = sync::KvItemSyncStatus;
    const std::pair<S, const char*> statuses[] = {
        {S::error, "error"},   {S::readOnly, "readOnly"}, {S::syncing, "syncing"},
        {S::synced, "synced"}, {S::selectivelyNotSynced, "selectivelyNotSynced"}, {S::ignored, "ignored"},
    };
    for (const auto& [status, text] : statuses) {
        EXPECT_EQ(itemSyncStatusText(status), text);
    }
}

} // namespace
} // namespace korvana::app
