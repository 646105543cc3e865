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

} // namespace cryptoglue

} // namespace korvana::business
