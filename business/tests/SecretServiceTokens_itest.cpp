#include <KorvanaBusiness/KorvanaTokenPersistor.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace korvana::business {
namespace {

using api::TokenType;

/// The tokens in the desktop's real Secret Service. Run through
/// platform/tests/run-with-secret-service.sh for a private one; without a
/// session bus the tests skip (and fail when the wrapper requires the service).
class SecretServiceTokens : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* required = std::getenv("KORVANA_REQUIRE_SECRET_SERVICE");
        const bool mustRun = required != nullptr && std::string_view(required) == "1";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string reason;
        if (bus == nullptr || *bus == '\0') {
            reason = "DBUS_SESSION_BUS_ADDRESS is not set";
        } else {
            keychain = platform::Keychain::secretService();
            const auto probe = keychain->fetch("korvana-probe", "korvana-probe");
            if (!probe && probe.error().code != platform::KeychainError::Code::itemNotFound) {
                reason = "no usable secret service: " + probe.error().description();
                keychain.reset();
            }
        }
        if (!keychain) {
            if (mustRun) {
                FAIL() << reason;
            }
            GTEST_SKIP() << reason;
        }
        folder = std::filesystem::temp_directory_path() / ("business-secret-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        settings = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "suite.json")),
            "group.business.itest", true, keychain);
        account = "account-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    void TearDown() override
    {
        if (settings) {
            KorvanaTokenPersistor(account, settings).deleteAll();
        }
        std::filesystem::remove_all(folder);
    }

    std::shared_ptr<platform::Keychain> keychain;
    std::filesystem::path folder;
    std::shared_ptr<settings::KorvanaSettingsManager> settings;
    std::string account;
};

TEST_F(SecretServiceTokens, EveryKindIsStoredReadAndDeleted)
{
    constexpr std::array<TokenType, 6> types = {TokenType::korvanaRefresh,     TokenType::korvanaAccess,
                                                TokenType::backupAccess,       TokenType::externalIdmRefresh,
                                                TokenType::externalIdmTokenId, TokenType::externalIdmAccess};
    KorvanaTokenPersistor persistor(account, settings);
    for (const TokenType type : types) {
        ASSERT_TRUE(persistor.write("token-" + std::to_string(static_cast<int>(type)), type));
    }
    // A second persistor (a restart of the program) finds them.
    KorvanaTokenPersistor restarted(account, settings);
    for (const TokenType type : types) {
        EXPECT_EQ(restarted.read(type), "token-" + std::to_string(static_cast<int>(type)));
    }
    EXPECT_TRUE(restarted.deleteAll());
    for (const TokenType type : types) {
        EXPECT_EQ(persistor.read(type), std::nullopt);
    }
}

} // namespace
} // namespace korvana::business
