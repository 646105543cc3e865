#pragma once

#include <KorvanaBusiness/APIFacadeRequirements.h>
#include <KorvanaBusiness/Identifier.h>

#include <memory>

namespace korvana::api {
class KorvanaManagerProtocol;
}

namespace korvana::business {

/// The API facade for the connected state: each operation checks that a user
/// is signed in (where the operation needs one), calls the REST client,
/// converts its error into a `BusinessError` under the request's token scope,
/// sends a request made with an expired share-link token once more after the
/// token was renewed, and delivers the outcome on the caller's queue.
/// Holds no state of its own; callable from any thread.
class OnlineAPIFacade final : public APIFacade, public std::enable_shared_from_this<OnlineAPIFacade> {
public:
    explicit OnlineAPIFacade(std::shared_ptr<api::KorvanaManagerProtocol> apiManager);

    const UUID& identifier() const noexcept { return identifier_; }

    KORVANA_API_FACADE_REQUIREMENTS

    APICancelHandle downloadFileStreamed(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                         std::shared_ptr<platform::HttpBodySink> sink,
                                         BytesCompletion completion) override;
    CancelHandle directoriesInformationStreamed(APIFacadeCommonParameter parameter,
                                                std::shared_ptr<platform::JSONArrayStream> stream,
                                                JSONCompletion completion) override;

private:
    const UUID identifier_ = UUID::random();
    const std::shared_ptr<api::KorvanaManagerProtocol> apiManager_;
};

} // namespace korvana::business
