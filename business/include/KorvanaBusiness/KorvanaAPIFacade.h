#pragma once

#include <KorvanaBusiness/APIFacadeRequirements.h>
#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaBusiness/Identifier.h>

#include <memory>

namespace korvana::business {

/// The API facade the rest of the layer holds: on every call it asks the
/// connectivity manager whether the internet is reachable at that moment
/// (false also while the offline simulation is on) and forwards the call
/// unchanged to the online facade if it is, to the offline facade if not.
/// Nothing is queued or replayed when the connectivity changes.
class KorvanaAPIFacade : public APIFacade {
public:
    KorvanaAPIFacade(std::shared_ptr<ConnectivityManager> connectivityManager, std::shared_ptr<APIFacade> onlineAPIFacade,
                     std::shared_ptr<APIFacade> offlineAPIFacade);

    const UUID& identifier() const noexcept { return identifier_; }

    KORVANA_API_FACADE_REQUIREMENTS

    APICancelHandle downloadFileStreamed(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                         std::shared_ptr<platform::HttpBodySink> sink,
                                         BytesCompletion completion) override;
    CancelHandle directoriesInformationStreamed(APIFacadeCommonParameter parameter,
                                                std::shared_ptr<platform::JSONArrayStream> stream,
                                                JSONCompletion completion) override;

private:
    APIFacade* facade() const;

    const UUID identifier_ = UUID::random();
    const std::shared_ptr<ConnectivityManager> connectivityManager_;
    const std::shared_ptr<APIFacade> onlineAPIFacade_;
    const std::shared_ptr<APIFacade> offlineAPIFacade_;
};

} // namespace korvana::business
