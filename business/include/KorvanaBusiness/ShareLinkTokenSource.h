#pragma once

#include <KorvanaBusiness/ExternalShareAccessToken.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::business {

class APIFacade;

/// The token source of an opened share link: asks the service for a fresh
/// token of the share (with its password when the link is protected) through
/// the API facade. Describes itself by the share's identifier only.
class ShareLinkTokenSource final : public ShareTokenSource {
public:
    ShareLinkTokenSource(std::shared_ptr<APIFacade> apiFacade, std::string shareId,
                         std::optional<std::string> password);

    std::optional<std::string> password() const override;
    void setPassword(std::optional<std::string> password);
    /// Completes with the answer's "access_token"; an answer without one is
    /// `formatError(missingJSONValue)`.
    void fetchToken(std::optional<std::string> password, FetchCompletion completion) override;
    std::string description() const override;

private:
    const std::shared_ptr<APIFacade> apiFacade_;
    const std::string shareId_;
    mutable std::mutex mutex_;
    std::optional<std::string> password_;
};

} // namespace korvana::business
