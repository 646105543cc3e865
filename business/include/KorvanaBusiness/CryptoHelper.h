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
class KeyPairType;
} // namespace korvana::crypto

namespace korvana::business {

/// The account's client-side encryption as the layer uses it: recognising
/// the stored name of the account's top-level encrypted directory, and the
/// type that imports and makes the account's key pair. The component
/// provider holds one; the sync set-up hands a copy of its name test to the
/// engine, which keeps that directory out of the local sync folder.
class CryptoHelper {
public:
    virtual ~CryptoHelper() = default;

    /// Whether `name` is the stored name of the account's top-level encrypted
    /// directory. Any thread.
    virtual bool isRootDirectory(const std::string& name) const = 0;

    /// The crypto implementation's key-pair type; none without one.
    virtual std::shared_ptr<const crypto::KeyPairType> keyPairType() const = 0;
};

/// The helper while encryption is off. A name that begins with "D_KvTLRN_"
/// and ends with ".c" (both exact, case-sensitive) is taken for the
/// encrypted root directory, so such a folder stays out of the local sync
/// folder even then. It has no key-pair type.
class EmptyCryptoHelper : public CryptoHelper {
public:
    /// The name test above.
    static bool isRootDirectoryName(std::string_view name) noexcept;

    bool isRootDirectory(const std::string& name) const override;
    std::shared_ptr<const crypto::KeyPairType> keyPairType() const override;
};

/// The helper of an account with encryption as far as names go: it asks the
/// crypto implementation's directory type. It has no key-pair type.
class KvCryptoHelper final : public EmptyCryptoHelper {
public:
    explicit KvCryptoHelper(std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType);

    bool isRootDirectory(const std::string& name) const override;

private:
    std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType_;
};

} // namespace korvana::business
