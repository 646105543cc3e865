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
