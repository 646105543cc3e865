/*
 * Fetches an access token for a shared link and keeps the link's password under a mutex.
 * fetchToken() sends the password it is given and does not consult the stored one, so a caller who
 * wants that must pass password() itself.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/ShareLinkTokenSource.h>

namespace korvana::business {

ShareLinkTokenSource::ShareLinkTokenSource(std::shared_ptr<APIFacade> apiFacade, std::string shareId,
                                           std::optional<std::string> password)
    : apiFacade_(std::move(apiFacade))
    , shareId_(std::move(shareId))
    , password_(std::move(password))
{
}

std::optional<std::string> ShareLinkTokenSource::password() const
{
    std::lock_guard lock(mutex_);
    return password_;
}

void ShareLinkTokenSource::setPassword(std::optional<std::string> password)
{
    std::lock_guard lock(mutex_);
    password_ = std::move(password);
}

void ShareLinkTokenSource::fetchToken(std::optional<std::string> password, FetchCompletion completion)
{
    api::JSONObject parameters = {{"id", shareId_}};
    if (password) {
        parameters["password"] = *password;
    }
    // The callback captures only the completion, so it does not depend on this object still
    // existing when the answer arrives.
    apiFacade_->shareToken(std::move(parameters), [completion](BusinessResult<api::JSONObject> answer) {
        if (!answer) {
            completion(std::unexpected(answer.error()));
            return;
        }
        const auto token = answer->find("access_token");
        // The order matters: get_ref() throws on a value that is no string. Missing, wrongly typed
        // and empty tokens all end in the same format error.
        if (token == answer->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
            completion(std::unexpected(BusinessError::formatError(FormatError::missingJSONValue)));
            return;
        }
        completion(token->get<std::string>());
    });
}

std::string ShareLinkTokenSource::description() const
{
    return "ShareLinkTokenSource(share " + shareId_ + ")";
}

} // namespace korvana::business
