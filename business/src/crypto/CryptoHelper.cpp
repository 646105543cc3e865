#include "CryptoGlue.h"

#include <KorvanaBusiness/CryptoHelper.h>

#include <exception>

namespace korvana::business {

BusinessError cryptoNotSetUp()
{
    return BusinessError::unsupported("CryptoHelper is not setup");
}

BusinessError cryptoFailure(const crypto::CryptoError& error)
{
    // The empty crypto types carry the business error through the contract.
    if (const auto wrapped = error.underlyingError()) {
        try {
            std::rethrow_exception(wrapped);
        } catch (const BusinessError& businessError) {
            return businessError;
        } catch (...) {
        }
    }
    return BusinessError::cryptoError(error.description());
}

namespace cryptoglue {

crypto::CryptoError notSetUpCryptoError()
{
    return crypto::CryptoError::undefinedError(std::make_exception_ptr(cryptoNotSetUp()));
}

std::shared_ptr<CryptoKey> storedKey(AccountCryptoKeys* keys, const std::string& accountId)
{
    return keys ? keys->storedKey(accountId) : nullptr;
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> importKey(AccountCryptoKeys* keys,
                                                                    const std::string& accountId,
                                                                    const std::vector<std::uint8_t>& data,
                                                                    const std::string& password)
{
    if (!keys) {
        return std::unexpected(cryptoNotSetUp());
    }
    return keys->importKey(accountId, data, password);
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> generateKey(AccountCryptoKeys* keys,
                                                                      const std::string& accountId,
                                                                      const std::string& password)
{
    if (!keys) {
        return std::unexpected(cryptoNotSetUp());
    }
    return keys->generateKey(accountId, password);
}

} // namespace cryptoglue

} // namespace korvana::business
