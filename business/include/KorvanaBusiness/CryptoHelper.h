#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvana::crypto {
class CryptoDirectoryInfoType;
}

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

/// The user's key pair as the user object holds it.
class CryptoKey {
public:
    virtual ~CryptoKey() = default;
    /// Removes the stored key of the account.
    virtual void remove() = 0;
    /// Turns a stored password-protected key into the plain stored form.
    virtual common::Result<void, BusinessError> migrateToPlainKeyIfNeeded() = 0;
};

/// Client-side encryption as the business layer sees it: the names of
/// encrypted items, and loading, importing and generating the account's key.
class CryptoHelper {
public:
    virtual ~CryptoHelper() = default;

    /// Whether `name` is the stored name of the account's top-level encrypted
    /// directory.
    virtual bool isRootDirectory(const std::string& name) const = 0;

    /// The account's stored key, or none.
    virtual std::shared_ptr<CryptoKey> storedKey(const std::string& accountId) = 0;
    virtual common::Result<std::shared_ptr<CryptoKey>, BusinessError> importKey(const std::string& accountId,
                                                                                const std::vector<std::uint8_t>& data,
                                                                                const std::string& password) = 0;
    virtual common::Result<std::shared_ptr<CryptoKey>, BusinessError> generateKey(const std::string& accountId,
                                                                                  const std::string& password) = 0;
};

/// The helper of an account without client-side encryption. A name that
/// begins with "D_KvTLRN_" and ends with ".c" is taken for the encrypted root
/// directory. A key left in the settings store (when one is given) is still
/// found, and removed when the account changes, but none can be imported or
/// made.
class EmptyCryptoHelper final : public CryptoHelper {
public:
    explicit EmptyCryptoHelper(std::shared_ptr<settings::SettingsManagerProtocol> settings = nullptr);

    bool isRootDirectory(const std::string& name) const override;
    std::shared_ptr<CryptoKey> storedKey(const std::string& accountId) override;
    common::Result<std::shared_ptr<CryptoKey>, BusinessError> importKey(const std::string& accountId,
                                                                        const std::vector<std::uint8_t>& data,
                                                                        const std::string& password) override;
    common::Result<std::shared_ptr<CryptoKey>, BusinessError> generateKey(const std::string& accountId,
                                                                          const std::string& password) override;

private:
    std::shared_ptr<settings::SettingsManagerProtocol> settings_;
};

/// The helper of an account with encryption: asks the crypto implementation's
/// directory type about names. Keys need the crypto implementation's key
/// handling, which this program does not have yet: none is found, and
/// importing or generating one fails with a dependency error.
class KvCryptoHelper final : public CryptoHelper {
public:
    explicit KvCryptoHelper(std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType);

    bool isRootDirectory(const std::string& name) const override;
    std::shared_ptr<CryptoKey> storedKey(const std::string& accountId) override;
    common::Result<std::shared_ptr<CryptoKey>, BusinessError> importKey(const std::string& accountId,
                                                                        const std::vector<std::uint8_t>& data,
                                                                        const std::string& password) override;
    common::Result<std::shared_ptr<CryptoKey>, BusinessError> generateKey(const std::string& accountId,
                                                                          const std::string& password) override;

private:
    std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType_;
};

} // namespace korvana::business
