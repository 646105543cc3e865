#pragma once

#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::crypto {
class KeyPair;
}

namespace korvana::business {

/// The signed-in user's crypto key as the application shows and manages it.
class CryptoKey {
public:
    virtual ~CryptoKey() = default;

    /// The stored password-protected key as Base64 text (standard alphabet,
    /// no line breaks); none when no such key is stored.
    virtual std::optional<std::string> stringRepresentation() const = 0;
    /// The stored password-protected key as a 1024 × 1024 QR-code image
    /// (JPEG); none when no such key is stored or no image can be made.
    virtual std::optional<std::vector<std::uint8_t>> qrCodeImageData() const = 0;
    /// Forgets the key pair and removes every stored form of the key.
    virtual void remove() = 0;
    /// Stores the key protected by `newPassword` and returns that form; none
    /// (nothing written) when there is no key pair or it cannot be exported.
    virtual std::optional<std::vector<std::uint8_t>> changePassword(const std::string& newPassword) = 0;
    /// Whether `password` is exactly the stored key's password.
    virtual bool verifyPassword(const std::string& password) const = 0;
};

/// The key as the encryption glue reaches it.
class InternalCryptoKey : public CryptoKey {
public:
    /// The account's key pair, which opens the account's top-level encrypted
    /// directories; none when no stored key opens. Any thread.
    virtual std::shared_ptr<const crypto::KeyPair> keyPair() const = 0;
    /// Stores the plain form of the key when only the password-protected one
    /// is stored; fails with the export's error, writing nothing.
    virtual common::Result<void, crypto::CryptoError> migrateToPlainKeyIfNeeded() = 0;
};

/// The key pair of `key` when it is one the encryption glue can open; none
/// otherwise (no key, or a key of the application's own).
std::shared_ptr<const crypto::KeyPair> keyPairOf(const std::shared_ptr<CryptoKey>& key);

} // namespace korvana::business
