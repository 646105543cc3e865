#pragma once

#include <KorvanaBusiness/crypto/CryptoKey.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::crypto {
class KeyPairType;
}

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

class ComponentProvider;

/// The signed-in user's crypto key: the account's key pair, kept in three
/// keychain items of the settings store (never in a plain file): the
/// password-protected form "KvBUserKey", its password "KvBUserKeyPassword"
/// and the unprotected form "KvBUserPlainKey". The key pair is loaded once,
/// on first use, from the plain form when it is stored (it then wins over
/// the protected one), else from the protected form and its password.
///
/// Once the stored forms are gone (removed here or behind this object's
/// back) the object holds no key pair for good: a new key needs a new object.
/// Key material and passwords are never logged.
///
/// Any thread; first reads of the key pair from several threads load it once.
/// No lock is held while the settings store is written, so its observers may
/// call back into the key.
class KorvanaCryptoKey final : public InternalCryptoKey {
public:
    using KeyResult = common::Result<std::shared_ptr<KorvanaCryptoKey>, crypto::CryptoError>;

    /// The key of an account whose key is already stored; none when neither
    /// form is stored. The key pair is loaded on first use.
    static std::shared_ptr<KorvanaCryptoKey> make(std::string accountId,
                                                  std::shared_ptr<const crypto::KeyPairType> keyPairType,
                                                  std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    /// Imports the password-protected blob `data` and stores all three items.
    /// Fails with the import's error, storing nothing, on a wrong password or
    /// a damaged blob; fails with the plain export's error after the protected
    /// blob and its password have been stored.
    static KeyResult make(std::string accountId, std::span<const std::uint8_t> data, const std::string& password,
                          std::shared_ptr<const crypto::KeyPairType> keyPairType,
                          std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    /// A new key pair of the component provider's crypto helper's type,
    /// protected by `password` and stored as `make` with data does. Nothing
    /// is sent to the server.
    static KeyResult generate(std::string accountId, const std::string& password,
                              const ComponentProvider& componentProvider);
    /// The same with the key-pair type and settings store given.
    static KeyResult generate(std::string accountId, const std::string& password,
                              std::shared_ptr<const crypto::KeyPairType> keyPairType,
                              std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    const std::string& accountId() const noexcept { return accountId_; }
    const std::shared_ptr<const crypto::KeyPairType>& keyPairType() const noexcept { return keyPairType_; }
    const std::shared_ptr<settings::SettingsManagerProtocol>& settingsManager() const noexcept
    {
        return settingsManager_;
    }

    std::shared_ptr<const crypto::KeyPair> keyPair() const override;
    std::optional<std::string> stringRepresentation() const override;
    std::optional<std::vector<std::uint8_t>> qrCodeImageData() const override;
    void remove() override;
    std::optional<std::vector<std::uint8_t>> changePassword(const std::string& newPassword) override;
    bool verifyPassword(const std::string& password) const override;
    common::Result<void, crypto::CryptoError> migrateToPlainKeyIfNeeded() override;

    struct PrivateTag {
        explicit PrivateTag() = default;
    };
    KorvanaCryptoKey(PrivateTag, std::string accountId, std::shared_ptr<const crypto::KeyPairType> keyPairType,
                     std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

private:
    /// The key pair, loading it on the first call.
    std::shared_ptr<const crypto::KeyPair> loadedKeyPair() const;
    std::shared_ptr<const crypto::KeyPair> load() const;
    /// Whether the plain or the protected form is stored, read past the cache.
    bool isAnyFormStored() const;
    /// From now on the object holds no key pair.
    void forgetKeyPair() const;

    const std::string accountId_;
    const std::shared_ptr<const crypto::KeyPairType> keyPairType_;
    const std::shared_ptr<settings::SettingsManagerProtocol> settingsManager_;
    /// Held while the key pair is loaded and while its state changes.
    mutable std::mutex mutex_;
    /// None: not loaded yet; a null pointer: loaded without a key pair.
    mutable std::optional<std::shared_ptr<const crypto::KeyPair>> keyPair_;
};

} // namespace korvana::business
