// The settings manager's keychain layer: naming, tokens, value cache, the
// suite fallback, account binding and migrations, failures and their logs.

#include "SettingsTestSupport.h"

#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvana::settings {
namespace {

using platform::LogLevel;
using platform::PropertyValue;
using testing::bytes;
using testing::FaultyKeychain;
using testing::ScopedConfigurationHome;
using testing::SettingsLogCapture;
using testing::uniqueSuiteName;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives a settings manager against a keychain double that can be told to fail and that counts
// fetches. Tests write through the manager and then look at the keychain item, the suite file or
// the log directly, or plant data there and read it through the manager. Failure flags stay set
// until a test clears them, and fetch counts are compared as differences because binding an
// account fetches too. Items are addressed by a service name, made of suite name and key, plus an
// account; without an account the key takes its place.
class SettingsManager : public ::testing::Test {
protected:
    // Managers made by one test share the suite name and the keychain, so a second one sees what
    // the first has stored.
    std::unique_ptr<KorvanaSettingsManager> makeManager(bool disableValueCaching = false)
    {
        return std::make_unique<KorvanaSettingsManager>(suiteName_, disableValueCaching, keychain_);
    }
    // Builds the expected service name by hand, for example suite name, dot, KvBPassword, so that
    // the tests do not rely on the manager's own naming.
    std::string service(std::string_view key) const { return suiteName_ + "." + std::string(key); }

    // Declared first, so it is set up before the other members and torn down after them.
    ScopedConfigurationHome home_;
    std::string suiteName_ = uniqueSuiteName();
    // Shared with the managers, so a test can flip a failure flag or read the fetch counter while
    // a manager is using it.
    std::shared_ptr<FaultyKeychain> keychain_ = std::make_shared<FaultyKeychain>();
};

TEST_F(SettingsManager, SuiteNameChoosesTheSuiteAndTheServicePrefix)
{
    struct Case {
        std::optional<std::string> suiteName;
        std::optional<std::string> prefix;
        bool standardSuite;
    };
    // This name is refused as a suite but still used as the keychain prefix: the settings land in
    // standard.json while the PIN code goes to the service a/b.KvBPassword.
    const std::string refused = "a/b";
    for (const auto& test : std::vector<Case>{{suiteName_, suiteName_, false},
                                              {std::nullopt, std::nullopt, true},
                                              {std::string(), std::nullopt, true},
                                              {refused, refused, true}}) {
        SCOPED_TRACE(test.suiteName.value_or("<none>"));
        // A new keychain for each case, because the unnamed and the empty suite both write to the
        // bare service KvBPassword and an item left by the first would hide a failed write by the
        // second.
        auto keychain = std::make_shared<FaultyKeychain>();
        KorvanaSettingsManager manager(test.suiteName, false, keychain);
        EXPECT_EQ(manager.keychainKeyPrefix(), test.prefix);

        // The sort option is a probe that shows which file the manager writes to. It is removed
        // again below because three of the cases share standard.json, where an old 7 would satisfy
        // the next check.
        manager.setSortOption(Number(7));
        const auto file = test.standardSuite ? platform::UserDefaults::configurationFolder() / "standard.json"
                                             : testing::suiteFile(suiteName_);
        EXPECT_EQ(platform::UserDefaults::atPath(file)->object("sortOption"), PropertyValue(7));
        manager.setSortOption(std::nullopt);

        // The PIN code item has no account: the key is the account.
        manager.setPincode("1234");
        const std::string pinService = test.prefix ? *test.prefix + ".KvBPassword" : "KvBPassword";
        EXPECT_EQ(keychain->text(pinService, "KvBPassword"), "1234");
    }
}

TEST_F(SettingsManager, TokensAreItemsPerAccountWithTheirServiceNames)
{
    auto manager = makeManager();
    using Getter = std::optional<std::string> (SettingsManagerProtocol::*)(const std::string&) const;
    using Setter = SettingsManagerProtocol::KeychainResult (SettingsManagerProtocol::*)(std::optional<std::string>,
                                                                                         const std::string&);
    // Holds pointers to the protocol's members, so one loop can run the same checks for every
    // token and a new token needs just one more row.
    struct Token {
        const char* key;
        Getter get;
        Setter set;
    };
    const std::vector<Token> tokens = {
        {"KorvanaRefreshToken", &SettingsManagerProtocol::korvanaRefresh, &SettingsManagerProtocol::setKorvanaRefresh},
        {"KorvanaAccessToken", &SettingsManagerProtocol::korvanaAccess, &SettingsManagerProtocol::setKorvanaAccess},
        {"KorvanaBackupAccessToken", &SettingsManagerProtocol::backupAccess,
         &SettingsManagerProtocol::setBackupAccess},
        {"ExternalIDMRefreshToken", &SettingsManagerProtocol::externalIdmRefresh,
         &SettingsManagerProtocol::setExternalIdmRefresh},
        {"ExternalIDMIDToken", &SettingsManagerProtocol::externalIdmTokenId,
         &SettingsManagerProtocol::setExternalIdmTokenId},
        {"ExternalIDMAccessToken", &SettingsManagerProtocol::externalIdmAccess,
         &SettingsManagerProtocol::setExternalIdmAccess},
    };
    for (const auto& token : tokens) {
        SCOPED_TRACE(token.key);
        // The key name is part of the value, so a getter or setter wired to another token's key
        // gives a visibly different text. Both accounts are written before either is read, which
        // exposes an item shared between accounts.
        const std::string a = std::string(token.key) + "-for-a";
        const std::string b = std::string(token.key) + "-for-b";
        ASSERT_TRUE(((*manager).*token.set)(a, "acc-a").has_value());
        ASSERT_TRUE(((*manager).*token.set)(b, "acc-b").has_value());
        EXPECT_EQ(keychain_->text(service(token.key), "acc-a"), a);
        EXPECT_EQ(((*manager).*token.get)("acc-a"), a);
        EXPECT_EQ(((*manager).*token.get)("acc-b"), b);

        // Setting nullopt deletes the item of this account alone; the token of acc-b must survive
        // in the keychain and for the getter.
        ASSERT_TRUE(((*manager).*token.set)(std::nullopt, "acc-a").has_value());
        EXPECT_EQ(keychain_->text(service(token.key), "acc-a"), std::nullopt);
        EXPECT_EQ(((*manager).*token.get)("acc-a"), std::nullopt);
        EXPECT_EQ(((*manager).*token.get)("acc-b"), b);
        // Deleting an absent item succeeds.
        EXPECT_TRUE(((*manager).*token.set)(std::nullopt, "acc-a").has_value());
    }
}

TEST_F(SettingsManager, TokenSetterReportsFailuresAndNeverServesAStaleToken)
{
    auto manager = makeManager();
    ASSERT_TRUE(manager->setKorvanaAccess("old-token", "acc").has_value());

    // A failed save reports the error; the keychain and the cache keep the old token.
    keychain_->failSave = true;
    auto saved = manager->setKorvanaAccess("new-token", "acc");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, platform::KeychainError::Code::serviceUnavailable);
    EXPECT_EQ(manager->korvanaAccess("acc"), "old-token");
    keychain_->failSave = false;

    // A failed delete reports the error and drops the cached token: the next
    // read asks the keychain.
    keychain_->failRemove = true;
    auto removed = manager->setKorvanaAccess(std::nullopt, "acc");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, platform::KeychainError::Code::accessDenied);
    // One more fetch after the read proves that it went to the keychain. The returned text alone
    // could not tell, since the failed delete left the same token stored.
    const int fetches = keychain_->fetchCount;
    EXPECT_EQ(manager->korvanaAccess("acc"), "old-token");
    EXPECT_EQ(keychain_->fetchCount, fetches + 1);
    // Has to be reset before the direct remove below, which goes through the same keychain double
    // and must succeed.
    keychain_->failRemove = false;

    // The item deleted by someone else, the failed delete still leaves no stale
    // cached value behind.
    ASSERT_TRUE(keychain_->remove(service("KorvanaAccessToken"), "acc").has_value());
    // The direct remove bypassed the manager, so its cache still answers with a token that no
    // longer exists.
    EXPECT_EQ(manager->korvanaAccess("acc"), "old-token") << "cached by the read above";
    keychain_->failRemove = true;
    EXPECT_FALSE(manager->setKorvanaAccess(std::nullopt, "acc").has_value());
    keychain_->failRemove = false;
    // The failed delete has dropped the cache entry, so this read reaches the keychain and finds
    // no item. Keeping the entry on failure would return old-token here.
    EXPECT_EQ(manager->korvanaAccess("acc"), std::nullopt);
}

TEST_F(SettingsManager, ValueCacheAnswersReadsAndKeysEntriesByKind)
{
    auto manager = makeManager();
    manager->setAccountId("acc");
    manager->setWasAutoUploadEverEnabled(Number(1));
    // Taken after setAccountId, whose migrations fetch as well. The setter has already filled the
    // cache, so the first read needs no fetch.
    const int fetches = keychain_->fetchCount;
    EXPECT_EQ(manager->wasAutoUploadEverEnabled(), Number(1));
    EXPECT_EQ(keychain_->fetchCount, fetches) << "answered from the cache";

    // The same key and account read as another kind: nothing, without a keychain access.
    EXPECT_EQ(manager->commonKeyChainGetter<String>("wasAutoUploadEverEnabledV2", "acc"), std::nullopt);
    EXPECT_EQ(keychain_->fetchCount, fetches);
    // Read from the keychain the text is there.
    manager->clearCachedValues();
    // The number 1 is stored as the text 1, so the same bytes are also valid as a String once the
    // cached number is gone.
    EXPECT_EQ(manager->commonKeyChainGetter<String>("wasAutoUploadEverEnabledV2", "acc"), "1");

    // The entry-wise clears drop only their own entry.
    manager->setUserKey(bytes("key"));
    manager->setUserPlainKey(bytes("plain"));
    // Both keys are cached by their setters at this point. Clearing one costs a single fetch for
    // the two reads that follow, and clearing the other costs the second, hence before + 1 and
    // before + 2.
    const int before = keychain_->fetchCount;
    manager->clearCachedUserKeyValue();
    EXPECT_EQ(manager->userKey(), bytes("key"));
    EXPECT_EQ(manager->userPlainKey(), bytes("plain"));
    EXPECT_EQ(keychain_->fetchCount, before + 1);
    manager->clearCachedUserPlainKeyValue();
    EXPECT_EQ(manager->userPlainKey(), bytes("plain"));
    EXPECT_EQ(keychain_->fetchCount, before + 2);
}

TEST_F(SettingsManager, DisabledValueCachingReadsTheKeychainEveryTime)
{
    auto manager = makeManager(true);
    auto other = makeManager(true);
    EXPECT_FALSE(manager->isValueCachingEnabled());
    manager->setPincode("1111");
    EXPECT_EQ(manager->pincode(), "1111");
    other->setPincode("2222");
    // The value was changed through the other manager. A cached 1111 would show up here.
    EXPECT_EQ(manager->pincode(), "2222");
    const int fetches = keychain_->fetchCount;
    manager->clearCachedValues();
    manager->clearCachedUserKeyValue();
    EXPECT_EQ(manager->pincode(), "2222");
    EXPECT_EQ(manager->pincode(), "2222");
    // The two reads account for both fetches, so the clear calls do not touch the keychain when
    // caching is off.
    EXPECT_EQ(keychain_->fetchCount, fetches + 2);
}

TEST_F(SettingsManager, NumbersAndTextThatDoNotDecodeReadAsNothing)
{
    auto manager = makeManager();
    manager->setAccountId("acc");
    for (const char* text : {"", "yes", "1.5.2", " 1", "inf"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(keychain_->save(service("wasAutoUploadEverEnabledV2"), "acc", bytes(text)).has_value());
        // The save above went straight to the keychain, so the manager must forget the result of
        // the previous round before it reads again.
        manager->clearCachedValues();
        EXPECT_EQ(manager->wasAutoUploadEverEnabled(), std::nullopt);
    }
    // A valid negative fraction under the same service and account does decode, which shows that
    // the empty results above come from the texts and not from a wrong item name.
    ASSERT_TRUE(keychain_->save(service("wasAutoUploadEverEnabledV2"), "acc", bytes("-2.5")).has_value());
    manager->clearCachedValues();
    EXPECT_EQ(manager->wasAutoUploadEverEnabled(), Number(-2.5));

    // 30 February has the right shape but is no calendar date, so the getter must give nothing
    // instead of rolling over into March.
    ASSERT_TRUE(keychain_->save(service("macOS.latestBackupDate"), "acc", bytes("2023-02-30T00:00:00Z")).has_value());
    EXPECT_EQ(manager->latestBackupDate(), std::nullopt);
}

TEST_F(SettingsManager, OnlyASettingWithADefaultFallsBackToTheSuite)
{
    SettingsLogCapture log;
    auto manager = makeManager();
    const auto& suite = manager->userDefaults();

    // The default is registered in the suite under the prefixed service name, not under the bare
    // key that ordinary suite settings use.
    manager->setDefaultWithShouldAllowFileProviderAccessWhenPincodeIsSet(Number(1));
    EXPECT_EQ(suite->object(service("shouldAllowFileProviderAccessWhenPincodeIsSet")), PropertyValue(1));
    log.clear();
    const int fetches = keychain_->fetchCount;
    EXPECT_EQ(manager->shouldAllowFileProviderAccessWhenPincodeIsSet(), Number(1));
    EXPECT_EQ(manager->shouldAllowFileProviderAccessWhenPincodeIsSet(), Number(1));
    // Both reads look in the keychain first and then fall back. Caching the default would hide an
    // item that is stored later.
    EXPECT_EQ(keychain_->fetchCount, fetches + 2) << "the default is not cached";
    EXPECT_THAT(log.lines(), IsEmpty()) << "the default is returned without logging";

    // Writing none deletes nothing, says so, and leaves the default.
    manager->setShouldAllowFileProviderAccessWhenPincodeIsSet(std::nullopt);
    EXPECT_THAT(log.messages(LogLevel::info),
                ElementsAre("unable to delete: " + service("shouldAllowFileProviderAccessWhenPincodeIsSet")
                            + "/shouldAllowFileProviderAccessWhenPincodeIsSet. No items stored"));
    EXPECT_EQ(manager->shouldAllowFileProviderAccessWhenPincodeIsSet(), Number(1));

    // A secret planted in the suite under its service name never passes for the secret.
    suite->set(service("KvBPassword"), PropertyValue("0000"));
    suite->set(service("KorvanaAccessToken"), PropertyValue("planted"));
    // Binding the account logs lookups of its own, which is why the log is cleared after this and
    // before the reads under test.
    manager->setAccountId("acc");
    suite->set(service("KvBUserKeyPassword"), PropertyValue("planted"));
    log.clear();
    EXPECT_EQ(manager->pincode(), std::nullopt);
    EXPECT_EQ(manager->korvanaAccess("acc"), std::nullopt);
    EXPECT_EQ(manager->userKeyPassword(), std::nullopt);
    EXPECT_THAT(log.messages(LogLevel::info),
                ElementsAre("No keychain entry found for key " + service("KvBPassword"),
                            "No keychain entry found for key " + service("KorvanaAccessToken"),
                            "No keychain entry found for key " + service("KvBUserKeyPassword")));
}

TEST_F(SettingsManager, FailedReadsAndWritesAreLoggedAndNotifiedButNotReported)
{
    SettingsLogCapture log;
    auto manager = makeManager();
    manager->setAccountId("acc");
    std::vector<ChangePhase> phases;
    // The returned token must be kept, since the subscription ends with it. The filter leaves out
    // notifications of other properties.
    auto token = manager->addObserver([&](std::string_view property, ChangePhase phase) {
        if (property == "userKeyPassword") {
            phases.push_back(phase);
        }
    });
    log.clear();

    keychain_->failSave = true;
    manager->setUserKeyPassword("password");
    // Observers get both phases although nothing was stored, so didChange does not prove that the
    // write succeeded.
    EXPECT_THAT(phases, ElementsAre(ChangePhase::willChange, ChangePhase::didChange));
    const auto errors = log.lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, LogLevel::error);
    // The write error names the bare key, and the function it reports is the common setter, not
    // the property's own setter.
    EXPECT_THAT(errors[0].message, ::testing::EndsWith(" for key KvBUserKeyPassword"));
    EXPECT_THAT(errors[0].function, HasSubstr("commonKeyChainSetter"));
    keychain_->failSave = false;

    log.clear();
    keychain_->failFetch = true;
    // Nothing comes back although a password was set above, so the failed save did not leave its
    // value in the cache either.
    EXPECT_EQ(manager->userKeyPassword(), std::nullopt);
    // "{error} for key: {service}"
    ASSERT_EQ(log.messages(LogLevel::warning).size(), 1u);
    EXPECT_THAT(log.messages(LogLevel::warning)[0],
                ::testing::StartsWith("Keychain error (access denied): the collection is locked for key: "));
    EXPECT_THAT(log.messages(LogLevel::warning)[0], ::testing::EndsWith("KvBUserKeyPassword"));
}

TEST_F(SettingsManager, PersistedAccountIdMovesOutOfTheKeychainAndBindsTheManager)
{
    {
        // The block ends this manager before the next one is built, leaving suite-account in the
        // suite to compete with the keychain value.
        auto first = makeManager();
        first->setPersistedAccountId("suite-account");
    }
    // An earlier version left the identifier in the keychain (no account).
    ASSERT_TRUE(keychain_->save(service("KvBLastLoggedInAccountId"), "KvBLastLoggedInAccountId", bytes("kc-account"))
                    .has_value());

    auto manager = makeManager();
    // With both values present, the one from the keychain wins and overwrites suite-account.
    // Moving it also deletes the keychain item, so the next start reads the suite value.
    EXPECT_EQ(manager->accountId(), "kc-account") << "construction binds to the persisted account";
    EXPECT_EQ(keychain_->text(service("KvBLastLoggedInAccountId"), "KvBLastLoggedInAccountId"), std::nullopt);
    EXPECT_EQ(platform::UserDefaults::atPath(testing::suiteFile(suiteName_))->object("KvBLastLoggedInAccountId"),
              PropertyValue("kc-account"));
    EXPECT_EQ(manager->lastLoggedInAccountId(), "kc-account");

    // Writing it does not move the manager to another account.
    manager->setLastLoggedInAccountId(std::nullopt);
    EXPECT_EQ(manager->persistedAccountId(), std::nullopt);
    EXPECT_EQ(manager->accountId(), "kc-account");
}

TEST_F(SettingsManager, WritingTheAccountIdRunsTheMigrationsEveryTime)
{
    SettingsLogCapture log;
    auto manager = makeManager();
    // Seeds the items under their old names. The migrations move them to the same names with V2
    // appended, and the getters read the V2 items.
    ASSERT_TRUE(keychain_->save(service("wasAutoUploadMigrationV1Performed"), "acc", bytes("1")).has_value());
    ASSERT_TRUE(keychain_->save(service("wasAutoUploadEverEnabled"), "acc", bytes("0")).has_value());
    std::vector<std::string> events;
    // Registered before the account is set, so that it sees the notifications the migrations
    // cause.
    auto token = manager->addObserver([&](std::string_view property, ChangePhase phase) {
        events.push_back(std::string(property) + (phase == ChangePhase::willChange ? ":will" : ":did"));
    });

    manager->setAccountId("acc");
    EXPECT_EQ(keychain_->text(service("wasAutoUploadMigrationV1PerformedV2"), "acc"), "1");
    EXPECT_EQ(keychain_->text(service("wasAutoUploadEverEnabledV2"), "acc"), "0");
    EXPECT_EQ(keychain_->text(service("wasAutoUploadMigrationV1Performed"), "acc"), std::nullopt);
    EXPECT_EQ(keychain_->text(service("wasAutoUploadEverEnabled"), "acc"), std::nullopt);
    EXPECT_EQ(manager->wasAutoUploadMigrationV1Performed(), Number(1));
    EXPECT_EQ(manager->wasAutoUploadEverEnabled(), Number(0));
    // The order is fixed: the performed flag moves first, then the upload flag, and both go
    // through a notifying write.
    EXPECT_THAT(events, ElementsAre("wasAutoUploadMigrationV1Performed:will", "wasAutoUploadMigrationV1Performed:did",
                                    "wasAutoUploadEverEnabled:will", "wasAutoUploadEverEnabled:did"));

    // The same account again: both sources are looked for again.
    log.clear();
    events.clear();
    manager->setAccountId("acc");
    // The old items are gone by now, so each lookup logs one miss and nothing is written. The
    // migrations need no marker of their own to be repeatable.
    EXPECT_THAT(log.messages(LogLevel::info),
                ElementsAre("No keychain entry found for key " + service("wasAutoUploadMigrationV1Performed"),
                            "No keychain entry found for key " + service("wasAutoUploadEverEnabled")));
    EXPECT_THAT(events, IsEmpty());

    // None runs nothing, and per-account items then use the key as account.
    log.clear();
    manager->setAccountId(std::nullopt);
    EXPECT_THAT(log.lines(), IsEmpty());
    manager->setUserKey(bytes("k"));
    EXPECT_EQ(keychain_->text(service("KvBUserKey"), "KvBUserKey"), "k");
}

TEST_F(SettingsManager, ADictionaryThatCannotBeArchivedIsNotWritten)
{
    SettingsLogCapture log;
    auto manager = makeManager();
    manager->setAccountId("acc");
    manager->setExternalSharePassword("kept", "share-1");
    log.clear();
    // These two bytes are not valid UTF-8, so the dictionary holding both shares cannot be turned
    // into JSON.
    manager->setExternalSharePassword(std::string("\xff\xfe"), "share-2");
    const auto errors = log.messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Failed creating archive for key KvBExternalShares nestedKey share-2 "));
    // All shares live in one item that is rewritten as a whole, so a failed encoding has to stop
    // before the save or share-1 would be lost too.
    EXPECT_EQ(keychain_->text(service("KvBExternalShares"), "acc"), R"({"share-1":"kept"})");
    EXPECT_EQ(manager->fetchExternalSharePassword("share-1"), "kept");
}

TEST_F(SettingsManager, LogLinesNeverCarrySecrets)
{
    // Captures two log categories, because the suite could leak a value as well as the manager.
    SettingsLogCapture log({"Settings", "Defaults"});
    const std::vector<std::string> secrets = {"tok-access-9f8e7d", "tok-refresh-1a2b3c", "PIN-86q4", "key-password-x1",
                                              "share-password-y2"};
    {
        auto manager = makeManager();
        manager->setAccountId("acc");
        ASSERT_TRUE(manager->setKorvanaAccess(secrets[0], "acc").has_value());
        ASSERT_TRUE(manager->setKorvanaRefresh(secrets[1], "acc").has_value());
        manager->setPincode(secrets[2]);
        manager->setUserKeyPassword(secrets[3]);
        manager->setExternalSharePassword(secrets[4], "share");
        // Without this the reads below would be answered from the cache and the log lines of
        // keychain reads would not be exercised.
        manager->clearCachedValues();
        EXPECT_EQ(manager->korvanaAccess("acc"), secrets[0]);
        EXPECT_EQ(manager->korvanaRefresh("acc"), secrets[1]);
        EXPECT_EQ(manager->pincode(), secrets[2]);
        EXPECT_EQ(manager->userKeyPassword(), secrets[3]);
        EXPECT_EQ(manager->fetchExternalSharePassword("share"), secrets[4]);
        ASSERT_TRUE(manager->setKorvanaAccess(std::nullopt, "acc").has_value());
    }
    const auto lines = log.lines();
    // Shows that token reads are logged at all, so the scan below does not pass on an empty log.
    // The first secret has 17 characters, which the redacted line may reveal.
    EXPECT_THAT(log.messages(LogLevel::debug),
                ::testing::Contains("string for " + service("KorvanaAccessToken") + "-acc: <redacted> (17 bytes)"));
    for (const auto& line : lines) {
        for (const auto& secret : secrets) {
            EXPECT_THAT(line.formatted, ::testing::Not(HasSubstr(secret))) << line.formatted;
        }
    }
    // Nor does a secret reach the suite file.
    const std::string file = testing::readFile(testing::suiteFile(suiteName_));
    for (const auto& secret : secrets) {
        EXPECT_THAT(file, ::testing::Not(HasSubstr(secret)));
    }
}

TEST_F(SettingsManager, SecretsStayOutOfTheSuiteWhenTheKeychainFails)
{
    keychain_->failSave = true;
    auto manager = makeManager();
    manager->setAccountId("acc");
    manager->setPincode("9876");
    manager->setUserKeyPassword("kp-secret");
    manager->setUserPlainKey(bytes("plain-secret"));
    manager->setExternalSharePassword("sp-secret", "share");
    manager->setSyncRoot("/home/x"); // the suite file exists
    EXPECT_EQ(manager->pincode(), std::nullopt);
    EXPECT_EQ(manager->userKeyPassword(), std::nullopt);
    const std::string file = testing::readFile(testing::suiteFile(suiteName_));
    // The sync root is an ordinary suite setting. Finding it proves that the file was written and
    // read, which gives the checks for absent secrets their meaning.
    ASSERT_THAT(file, HasSubstr("/home/x"));
    for (const char* secret : {"9876", "kp-secret", "plain-secret", "sp-secret"}) {
        EXPECT_THAT(file, ::testing::Not(HasSubstr(secret)));
    }
}

} // namespace
} // namespace korvana::settings
