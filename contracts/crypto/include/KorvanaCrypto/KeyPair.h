#pragma once

#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvana::crypto {

class CryptoCreationInfo;

/// The account's key pair: it protects the key of the account's top-level
/// encrypted directory. Its private part is exported with a password for
/// storage and imported back with it.
class KeyPair {
public:
    virtual ~KeyPair();

    /// The password-protected export of the private part.
    virtual common::Result<std::vector<std::uint8_t>, CryptoError> exportPrivate(const std::string& password) const = 0;

    /// The unprotected export of the private part.
    virtual common::Result<std::vector<std::uint8_t>, CryptoError> exportPlainPrivate() const = 0;

    /// The creation information of the account's new top-level encrypted
    /// directory named `plainName`.
    virtual common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> newRootDirectory(
        const std::string& plainName, const std::string& accountId) const = 0;

protected:
    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
};

/// The implementation's key-pair type: how key pairs are imported and made.
class KeyPairType {
public:
    virtual ~KeyPairType();

    /// A key pair from its exported, password-protected form.
    virtual common::Result<std::shared_ptr<KeyPair>, CryptoError> importPrivate(std::span<const std::uint8_t> data,
                                                                               const std::string& password) const = 0;

    /// A key pair from its unprotected form.
    virtual common::Result<std::shared_ptr<KeyPair>, CryptoError> importPlainPrivate(
        std::span<const std::uint8_t> data) const = 0;

    /// A new key pair.
    virtual common::Result<std::shared_ptr<KeyPair>, CryptoError> generate() const = 0;

protected:
    KeyPairType() = default;
    KeyPairType(const KeyPairType&) = default;
    KeyPairType& operator=(const KeyPairType&) = default;
};

} // namespace korvana::crypto
