#pragma once

#include <memory>
#include <string>

namespace korvana::crypto {
class CryptoDirectoryInfoType;
}

namespace korvana::business {

/// What the layer asks the account's crypto helper about item names.
class CryptoHelper {
public:
    virtual ~CryptoHelper() = default;

    /// Whether `name` is the stored name of the account's top-level encrypted
    /// directory.
    virtual bool isRootDirectory(const std::string& name) const = 0;
};

/// The helper while encryption is off: a name that begins with "D_KvTLRN_"
/// and ends with ".c" is taken for the encrypted root directory.
class EmptyCryptoHelper final : public CryptoHelper {
public:
    bool isRootDirectory(const std::string& name) const override;
};

/// The helper of an account with encryption: asks the crypto implementation's
/// directory type.
class KvCryptoHelper final : public CryptoHelper {
public:
    explicit KvCryptoHelper(std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType);

    bool isRootDirectory(const std::string& name) const override;

private:
    std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType_;
};

} // namespace korvana::business
