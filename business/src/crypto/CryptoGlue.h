#pragma once

// What the crypto helpers of this folder share.

#include <KorvanaBusiness/crypto/CryptoHelper.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvana::business::cryptoglue {

/// `cryptoNotSetUp()` carried in the contract's error type: `undefinedError`
/// wrapping it, which `cryptoFailure` unwraps again.
crypto::CryptoError notSetUpCryptoError();

/// The account-key members of a helper, forwarded to `keys` when there are
/// any: without, no stored key, and import and generation fail with
/// `cryptoNotSetUp()`.
std::shared_ptr<CryptoKey> storedKey(AccountCryptoKeys* keys, const std::string& accountId);
common::Result<std::shared_ptr<CryptoKey>, BusinessError> importKey(AccountCryptoKeys* keys,
                                                                    const std::string& accountId,
                                                                    const std::vector<std::uint8_t>& data,
                                                                    const std::string& password);
common::Result<std::shared_ptr<CryptoKey>, BusinessError> generateKey(AccountCryptoKeys* keys,
                                                                      const std::string& accountId,
                                                                      const std::string& password);

/// A contract result with its error as the business layer reports it.
template <class T>
common::Result<T, BusinessError> mapped(common::Result<T, crypto::CryptoError> result)
{
    if (!result) {
        return std::unexpected(cryptoFailure(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

} // namespace korvana::business::cryptoglue
