/*
 * Checks that tokens are kept apart by kind and by account, that a bulk delete ends at the first
 * item that cannot be removed, that access-token scopes pass to JSON and back, and that private
 * files are replaced whole with owner-only permissions. The token tests share a fixture whose
 * settings manager is built on a recording keychain, so a write through a persistor can be checked
 * both by reading it back and by what the keychain saved. The scope and file tests need no
 * fixture; the file test clears its own folder before and after.
 */
#include <KorvanaBusiness/AccessTokenScopeContainer.h>
#include <KorvanaBusiness/KorvanaTokenPersistor.h>
#include <KorvanaBusiness/PrivateFile.h>
#include <KorvanaBusiness/TokenStorage.h>

#include <support/RecordingKeychain.h>

#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::business {
namespace {

using api::TokenType;

// Both token tests loop over this list, so a kind left out here goes without a round trip. The
// order sets only the order of writes; deleteAll takes no list and follows its own.
constexpr std::array<TokenType, 6> allTypes = {TokenType::korvanaRefresh,     TokenType::korvanaAccess,
                                               TokenType::backupAccess,       TokenType::externalIdmRefresh,
                                               TokenType::externalIdmTokenId, TokenType::externalIdmAccess};

struct TokenStore : ::testing::Test {
    // Process id and test name together keep parallel runs from sharing one suite.json.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("business-tokens-" + std::to_string(::getpid()) + "-" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same object goes to the settings manager in SetUp, so the tests see here what the
    // persistors store.
    std::shared_ptr<testing::RecordingKeychain> keychain = std::make_shared<testing::RecordingKeychain>();
    std::shared_ptr<settings::KorvanaSettingsManager> settings;

    void SetUp() override
    {
        std::filesystem::create_directories(folder);
        settings = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "suite.json")),
            std::nullopt, true, keychain);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(TokenStore, EveryKindInItsOwnItemPerAccount)
{
    KorvanaTokenPersistor persistor("account-a", settings);
    // Built on the same settings as the first persistor: a missing token here shows that the
    // account separates them, not a different store.
    KorvanaTokenPersistor other("account-b", settings);
    for (const TokenType type : allTypes) {
        SCOPED_TRACE(std::string(keychainItemName(type)));
        const std::string token = "secret-" + std::string(keychainItemName(type));
        ASSERT_TRUE(persistor.write(token, type));
        EXPECT_EQ(persistor.read(type), token);
        EXPECT_EQ(other.read(type), std::nullopt) << "another account does not see it";
        const auto saved = keychain->saved();
        ASSERT_FALSE(saved.empty());
        // Reading back at once would also succeed if two kinds shared an item, so the newest entry
        // must carry the name of this kind.
        EXPECT_NE(saved.back().find(std::string(keychainItemName(type))), std::string::npos) << saved.back();
    }
    // The checks above take names from keychainItemName itself and would follow a rename; this
    // literal does not.
    EXPECT_EQ(keychainItemName(TokenType::externalIdmTokenId), "ExternalIDMIDToken");
    ASSERT_TRUE(persistor.remove(TokenType::backupAccess));
    EXPECT_EQ(persistor.read(TokenType::backupAccess), std::nullopt);
    // Read after six writes and one removal: with a shared item, the value written last, for
    // externalIdmAccess, would show up here.
    EXPECT_EQ(persistor.read(TokenType::korvanaAccess), "secret-KorvanaAccessToken");
    EXPECT_TRUE(persistor.deleteAll());
    for (const TokenType type : allTypes) {
        EXPECT_EQ(persistor.read(type), std::nullopt);
    }
}

TEST_F(TokenStore, DeleteAllStopsAtTheFirstRefusal)
{
    KorvanaTokenPersistor persistor("account-a", settings);
    for (const TokenType type : allTypes) {
        ASSERT_TRUE(persistor.write("t" + std::to_string(static_cast<int>(type)), type));
    }
    // The item of the access token cannot be removed.
    std::string accessService;
    for (const auto& entry : keychain->saved()) {
        if (entry.find("KorvanaAccessToken") != std::string::npos) {
            // The service is the text before the first bar: "svc|item" gives "svc".
            accessService = entry.substr(0, entry.find('|'));
        }
    }
    ASSERT_FALSE(accessService.empty());
    keychain->refuseRemovalOf(accessService);

    // Opened after the writes and read after the four reads below, so the single expected record
    // covers the deletion and those reads.
    platform::testing::LogCapture log("Business Error");
    EXPECT_FALSE(persistor.deleteAll());
    EXPECT_EQ(persistor.read(TokenType::korvanaRefresh), std::nullopt) << "removed before the refusal";
    EXPECT_TRUE(persistor.read(TokenType::korvanaAccess));
    EXPECT_TRUE(persistor.read(TokenType::backupAccess)) << "not touched after the refusal";
    EXPECT_TRUE(persistor.read(TokenType::externalIdmAccess));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(records[0].message.starts_with("Failed writing token with error: "));
    EXPECT_EQ(records[0].message.find("t1"), std::string::npos) << "the token never reaches the log";
}

TEST(AccessTokenScopeContainer, JSONFormOfEachScope)
{
    struct Case {
        api::AccessTokenScope scope;
        nlohmann::json json;
    };
    const std::vector<Case> cases = {
        {api::AccessTokenScope::backup(), {{"base", 0}}},
        {api::AccessTokenScope::userSpace(), {{"base", 1}}},
        {api::AccessTokenScope::custom("share-token"), {{"base", 2}, {"custom", "share-token"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.dump());
        EXPECT_EQ(nlohmann::json(AccessTokenScopeContainer{c.scope}), c.json);
        EXPECT_EQ(c.json.get<AccessTokenScopeContainer>().accessTokenScope, c.scope);
    }
    // A backup or user scope ignores a stray "custom".
    EXPECT_EQ((nlohmann::json{{"base", 1}, {"custom", "x"}}.get<AccessTokenScopeContainer>().accessTokenScope),
              api::AccessTokenScope::userSpace());
    // Each value breaks one rule: 3 is no known base, base 2 needs its "custom", base must be
    // present, base must be a number and not the text "1", and "custom" must be a string.
    for (const auto& bad : {nlohmann::json{{"base", 3}}, nlohmann::json{{"base", 2}}, nlohmann::json::object(),
                            nlohmann::json{{"base", "1"}}, nlohmann::json{{"base", 2}, {"custom", 7}}}) {
        SCOPED_TRACE(bad.dump());
        // Inside a record: the whole record fails to decode.
        const nlohmann::json record = {{"scope", bad}};
        EXPECT_THROW(record.at("scope").get<AccessTokenScopeContainer>(), nlohmann::json::exception);
    }
}

TEST(PrivateFile, WrittenWholeAndUnreadableToOthers)
{
    const auto root = std::filesystem::temp_directory_path() / ("business-private-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    // The folder is opened to 0755 first, so the 0700 found later must come from the write.
    std::filesystem::create_directories(root / "queue");
    ::chmod((root / "queue").c_str(), 0755);
    const auto file = root / "queue" / "download.queue";
    // A false result means success; the blocked target below gives a true one. The second write
    // replaces an existing file.
    ASSERT_FALSE(writePrivateFileAtomically(file, "first"));
    ASSERT_FALSE(writePrivateFileAtomically(file, R"({"base":2,"custom":"share-token"})"));
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, R"({"base":2,"custom":"share-token"})");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat((root / "queue").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "queue"), {}), 1);
    // A target that cannot be replaced leaves no temporary file behind.
    std::filesystem::create_directories(root / "queue" / "blocked" / "inner");
    // A folder that holds "inner" cannot be replaced by renaming a file over it.
    EXPECT_TRUE(writePrivateFileAtomically(root / "queue" / "blocked", "x"));
    // The two entries are download.queue and blocked; the iterator does not descend to "inner".
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "queue"), {}), 2);
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace korvana::business
