#pragma once

#include <KorvanaAPI/TokenType.h>

#include <optional>
#include <string>

namespace korvana::api {

/// The one store of every token: the REST client keeps no token in memory and
/// asks this delegate on every read. Implemented by the business layer; called
/// from any thread, so implementations guard their own state.
class TokenPersistenceDelegate {
public:
    virtual ~TokenPersistenceDelegate() = default;

    virtual std::optional<std::string> read(TokenType type) = 0;
    /// Stores `token`, replacing the stored one; false when the store refuses.
    virtual bool write(const std::string& token, TokenType type) = 0;
    virtual bool remove(TokenType type) = 0;
    /// Removes the tokens of all six types.
    virtual bool deleteAll() = 0;
};

} // namespace korvana::api
