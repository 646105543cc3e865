#include <KorvanaBusiness/crypto/CryptoHelper.h>
#include <KorvanaBusiness/crypto/EmptyCryptoHelper.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoKey.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace korvana::business {
namespace {

TEST(KorvanaCryptoKey, WithoutEncryptionNoKeyIsMadeOrImportedAndNothingIsStored)
{
    const auto folder = std::filesystem::temp_directory_path() / ("business-key-off-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto settings = std::make_shared<settings::KorvanaSettingsManager>(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(folder / "suite.json")),
        std::nullopt, true, platform::Keychain::inMemory());
    settings->setAccountId("alice");
    const EmptyCryptoHelper helper;
    const std::vector<std::uint8_t> blob{1, 2, 3};
    // The empty helper's key-pair type refuses as every crypto operation does
    // while encryption is off.
    for (const auto& result : {KorvanaCryptoKey::generate("alice", "secret", helper.keyPairType(), settings),
                               KorvanaCryptoKey::make("alice", blob, "secret", helper.keyPairType(), settings)}) {
        ASSERT_FALSE(result.has_value());
        const auto error = cryptoFailure(result.error());
        EXPECT_EQ(error.kind(), BusinessError::Kind::unsupported);
        EXPECT_EQ(error.text(), "CryptoHelper is not setup");
    }
    EXPECT_FALSE(KorvanaCryptoKey::make("alice", blob, "secret", nullptr, settings).has_value());
    EXPECT_FALSE(settings->userKey());
    EXPECT_FALSE(settings->userKeyPassword());
    EXPECT_FALSE(settings->userPlainKey());
    EXPECT_FALSE(KorvanaCryptoKey::make("alice", helper.keyPairType(), settings));

    // A plain form stored by an earlier version with encryption on does not
    // open here: the key is found, its key pair is none.
    settings->setUserPlainKey(std::vector<std::uint8_t>(49, 7));
    const auto stored = KorvanaCryptoKey::make("alice", helper.keyPairType(), settings);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->keyPair());
    EXPECT_FALSE(keyPairOf(stored));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::business
