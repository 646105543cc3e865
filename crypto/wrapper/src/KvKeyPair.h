#pragma once

#include <KorvanaCrypto/CryptoError.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaCommon/Result.h>

#include <kvcrypt/kvcrypt.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvana::crypto {

class KvSession;

/// The account's key pair as the library holds it. The object owns the
/// library's key object and releases it when destroyed; it keeps the library
/// session alive until then.
class KvKeyPair final : public KeyPair {
public:
    KvKeyPair(const kvcrypt_key_pair& keyPair, std::shared_ptr<KvSession> session);
    ~KvKeyPair() override;
    KvKeyPair(const KvKeyPair&) = delete;
    KvKeyPair& operator=(const KvKeyPair&) = delete;

    /// A copy of the handle, for one library call.
    kvcrypt_key_pair keyPair() const noexcept { return keyPair_; }

    common::Result<std::vector<std::uint8_t>, CryptoError> exportPrivate(const std::string& password) const override;
    common::Result<std::vector<std::uint8_t>, CryptoError> exportPlainPrivate() const override;
    common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> newRootDirectory(
        const std::string& plainName, const std::string& accountId) const override;

private:
    common::Result<std::vector<std::uint8_t>, CryptoError> exportWith(const char* password) const;

    const kvcrypt_key_pair keyPair_;
    const std::shared_ptr<KvSession> session_;
};

/// How key pairs are made and imported; `keyPairType` of the crypto manager.
class KvKeyPairType final : public KeyPairType {
public:
    explicit KvKeyPairType(std::shared_ptr<KvSession> session);
    ~KvKeyPairType() override;

    common::Result<std::shared_ptr<KeyPair>, CryptoError> importPrivate(std::span<const std::uint8_t> data,
                                                                       const std::string& password) const override;
    common::Result<std::shared_ptr<KeyPair>, CryptoError> importPlainPrivate(
        std::span<const std::uint8_t> data) const override;
    common::Result<std::shared_ptr<KeyPair>, CryptoError> generate() const override;

private:
    common::Result<std::shared_ptr<KeyPair>, CryptoError> importWith(std::span<const std::uint8_t> data,
                                                                    const char* password) const;

    std::shared_ptr<KvSession> session_;
};

} // namespace korvana::crypto
