#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/ItemServices.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::business {

namespace {

/// The stored key of an account in the settings store (the plain or the
/// password-protected form).
class StoredCryptoKey final : public CryptoKey {
public:
    explicit StoredCryptoKey(std::shared_ptr<settings::SettingsManagerProtocol> settings)
        : settings_(std::move(settings))
    {
    }
    void remove() override
    {
        settings_->setUserKey(std::nullopt);
        settings_->setUserPlainKey(std::nullopt);
        settings_->setUserKeyPassword(std::nullopt);
        settings_->clearCachedUserKeyValue();
        settings_->clearCachedUserPlainKeyValue();
    }
    common::Result<void, BusinessError> migrateToPlainKeyIfNeeded() override
    {
        // Turning the protected form into the plain one needs the key pair
        // of client-side encryption; without it the stored forms stay.
        return {};
    }

private:
    std::shared_ptr<settings::SettingsManagerProtocol> settings_;
};

BusinessError noEncryption()
{
    return missingService("client-side encryption");
}

} // namespace

EmptyCryptoHelper::EmptyCryptoHelper(std::shared_ptr<settings::SettingsManagerProtocol> settings)
    : settings_(std::move(settings))
{
}

bool EmptyCryptoHelper::isRootDirectory(const std::string& name) const
{
    return name.starts_with("D_KvTLRN_") && name.ends_with(".c");
}

std::shared_ptr<CryptoKey> EmptyCryptoHelper::storedKey(const std::string& accountId)
{
    // The settings store keeps the key items of its current account.
    if (!settings_ || settings_->accountId() != accountId) {
        return nullptr;
    }
    if (!settings_->userKey() && !settings_->userPlainKey()) {
        return nullptr;
    }
    return std::make_shared<StoredCryptoKey>(settings_);
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> EmptyCryptoHelper::importKey(const std::string&,
                                                                                       const std::vector<std::uint8_t>&,
                                                                                       const std::string&)
{
    return std::unexpected(noEncryption());
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> EmptyCryptoHelper::generateKey(const std::string&,
                                                                                         const std::string&)
{
    return std::unexpected(noEncryption());
}

KvCryptoHelper::KvCryptoHelper(std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType)
    : directoryInfoType_(std::move(directoryInfoType))
{
}

bool KvCryptoHelper::isRootDirectory(const std::string& name) const
{
    return directoryInfoType_ && directoryInfoType_->isRootDirectory(name);
}

std::shared_ptr<CryptoKey> KvCryptoHelper::storedKey(const std::string&)
{
    return nullptr;
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> KvCryptoHelper::importKey(const std::string&,
                                                                                    const std::vector<std::uint8_t>&,
                                                                                    const std::string&)
{
    return std::unexpected(noEncryption());
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> KvCryptoHelper::generateKey(const std::string&,
                                                                                      const std::string&)
{
    return std::unexpected(noEncryption());
}

} // namespace korvana::business
