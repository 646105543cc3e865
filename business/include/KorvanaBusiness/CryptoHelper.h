#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::crypto {
class CryptoDirectoryInfoType;
class KeyPair;
} // namespace korvana::crypto

namespace korvana::business {

/// The user's key pair as the user object holds it.
class CryptoKey {
public:
    virtual ~CryptoKey() = default;
    /// Removes the stored key of the account.
    virtual void remove() = 0;
    /// Turns a stored password-protected key into the plain stored form.
    virtual common::Result<void, BusinessError> migrateToPlainKeyIfNeeded() = 0;
    /// The account's key pair, which opens and seals the key of the
    /// account's top-level encrypted directory; none when the stored key
    /// cannot be opened here (no crypto implementation, or only the
    /// password-protected form is stored).
    virtual std::shared_ptr<const crypto::KeyPair> keyPair() const { return nullptr; }
};

/// The account's client-side encryption as the layer uses it: recognising
/// the stored name of the account's top-level encrypted directory, and
/// loading, importing and generating the account's key. The component
/// provider holds one; the sync set-up hands a copy of its name test to the
/// engine, which keeps that directory out of the local sync folder.
class CryptoHelper {
public:
    virtual ~CryptoHelper() = default;

    /// Whether `name` is the stored name of the account's top-level encrypted
    /// directory. Any thread.
    virtual bool isRootDirectory(const std::string& name) const = 0;

    /// The account's stored key, or none.
    virtual std::shared_ptr<CryptoKey> storedKey(const std::string& accountId) = 0;
    virtual common::Result<std::shared_ptr<CryptoKey>, BusinessError> importKey(const std::string& accountId,
                                                                                const std::vector<std::uint8_t>& data,
                                                                                const std::string& password) = 0;
    virtual common::Result<std::shared_ptr<CryptoKey>, BusinessError> generateKey(const std::string& accountId,
                                                                                  const std::string& password) = 0;
};

/// The helper while encryption is off. A name that begins with "D_KvTLRN_"
/// and ends with ".c" (both exact, case-sensitive) is taken for the
/// encrypted root directory, so such a folder stays out of the local sync
/// folder even then. No key is found, and importing or generating one fails
/// with `unsupported` ("CryptoHelper is not setup").
class EmptyCryptoHelper : public CryptoHelper {
public:
    /// The name test above.
    static bool isRootDirectoryName(std::string_view name) noexcept;

    bool isRootDirectory(const std::string& name) const override;
    std::shared_ptr<CryptoKey> storedKey(const std::string& accountId) override;
    common::Result<std::shared_ptr<CryptoKey>, BusinessError> importKey(const std::string& accountId,
                                                                        const std::vector<std::uint8_t>& data,
                                                                        const std::string& password) override;
    common::Result<std::shared_ptr<CryptoKey>, BusinessError> generateKey(const std::string& accountId,
                                                                          const std::string& password) override;
};

/// The helper of an account with encryption as far as names go: it asks the
/// crypto implementation's directory type. The account's key operations
/// are those of the empty helper.
class KvCryptoHelper final : public EmptyCryptoHelper {
public:
    explicit KvCryptoHelper(std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType);

    bool isRootDirectory(const std::string& name) const override;

private:
    std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType_;
};

} // namespace korvana::business
