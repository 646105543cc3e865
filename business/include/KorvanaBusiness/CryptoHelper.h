#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>
#include <KorvanaBusiness/crypto/EmptyCryptoHelper.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::crypto {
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

} // namespace korvana::business
