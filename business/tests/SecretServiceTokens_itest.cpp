/*
 * Stores API tokens in the desktop's real Secret Service and checks that they can be read back and
 * are deleted completely. Each test writes through a token persistor and reads through another one
 * for the same account, as a restarted program would. The persistors share one settings manager
 * over the keychain that the session gives. One test deletes directly; the other signs out through
 * the offline facade, which reaches the tokens through the API manager's persistence delegate.
 */
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaTokenPersistor.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>

#include <support/SecretServiceSession.h>

#include <KorvanaAPI/KorvanaManager.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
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
        const auto session = testing::openSecretService();
        KORVANA_REQUIRE_SECRET_SERVICE(session);
        keychain = session.keychain;
        folder = std::filesystem::temp_directory_path() / ("business-secret-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // The `true` asks for uncached access, so a read through any persistor goes to the
        // keychain and does not repeat a value remembered from a write.
        settings = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "suite.json")),
            "group.business.itest", true, keychain);
        account = "account-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    void TearDown() override
    {
        // `settings` is null when SetUp ended early for lack of the service; gtest calls TearDown
        // even then.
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
        // The text carries the type's number, so two types that shared one keychain entry would
        // show up as a wrong value below.
        ASSERT_TRUE(persistor.write("token-" + std::to_string(static_cast<int>(type)), type));
    }
    // A second persistor (a restart of the program) finds them.
    KorvanaTokenPersistor restarted(account, settings);
    for (const TokenType type : types) {
        EXPECT_EQ(restarted.read(type), "token-" + std::to_string(static_cast<int>(type)));
    }
    EXPECT_TRUE(restarted.deleteAll());
    for (const TokenType type : types) {
        // The first persistor must see the deletion made by the second one.
        EXPECT_EQ(persistor.read(type), std::nullopt);
    }
}

TEST_F(SecretServiceTokens, ASignOutMadeOfflineDeletesThemFromTheKeychain)
{
    auto persistor = std::make_shared<KorvanaTokenPersistor>(account, settings);
    ASSERT_TRUE(persistor->write("access", TokenType::korvanaAccess));
    ASSERT_TRUE(persistor->write("refresh", TokenType::korvanaRefresh));
    ASSERT_TRUE(persistor->write("backup", TokenType::backupAccess));
    // The delegate is set for the whole process, so it is taken away again after the sign-out.
    api::KorvanaManager::setTokenPersistenceDelegate(persistor);
    // The empty owner makes this a pointer that does not own the shared manager, so releasing it
    // never deletes the manager.
    auto manager = std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
    OfflineAPIFacade offline(manager);

    std::mutex mutex;
    std::condition_variable done;
    std::optional<BusinessResult<void>> outcome;
    // The callback writes to locals by reference and may run on another thread, hence the mutex
    // and the wait before the result is read.
    offline.logout(KorvanaDispatchQueue::businessProcessingQueue(), [&](BusinessResult<void> result) {
        std::lock_guard lock(mutex);
        outcome = result;
        done.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate also covers an answer that came before the wait began, when the
        // notification would be missed.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.has_value(); }));
    }
    api::KorvanaManager::setTokenPersistenceDelegate({});
    // The sign-out must report the missing connection as an error and still have deleted the
    // tokens; the reads below check the second part.
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), BusinessError::Kind::noConnection);
    // A fresh look into the keychain: nothing is left of the account.
    KorvanaTokenPersistor reread(account, settings);
    EXPECT_EQ(reread.read(TokenType::korvanaAccess), std::nullopt);
    EXPECT_EQ(reread.read(TokenType::korvanaRefresh), std::nullopt);
    EXPECT_EQ(reread.read(TokenType::backupAccess), std::nullopt);
}

} // namespace
} // namespace korvana::business
