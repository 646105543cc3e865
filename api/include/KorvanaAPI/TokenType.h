#pragma once

namespace korvana::api {

/// The kinds of token the client stores, in case order.
enum class TokenType {
    korvanaRefresh,
    korvanaAccess,
    backupAccess,
    externalIdmRefresh,
    externalIdmTokenId,
    externalIdmAccess,
};

} // namespace korvana::api
