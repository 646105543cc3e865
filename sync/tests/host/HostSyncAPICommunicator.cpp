/*
 * Wires the application's communicator to the process's one REST client, with an online facade in
 * place of the switching one.
 */
#include "host/HostSyncAPICommunicator.h"
#include <KorvanaBusiness/APIFacade.h>

#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>

#include <KorvanaAPI/KorvanaManager.h>

namespace korvana::sync::testing {

namespace {

// The aliasing constructor with an empty owner gives a pointer without a reference count, so
// releasing the facade never deletes the shared client.
std::shared_ptr<business::APIFacade> onlineFacade()
{
    // The REST client is the process's one instance; the facade does not own it.
    return std::make_shared<business::OnlineAPIFacade>(
        std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared()));
}

} // namespace

HostSyncAPICommunicator::HostSyncAPICommunicator()
    : HostSyncAPICommunicator(onlineFacade())
{
}

// The facade is a parameter so that the base, the upload requests and the quota manager all get
// the same one.
HostSyncAPICommunicator::HostSyncAPICommunicator(std::shared_ptr<business::APIFacade> facade)
    : KorvanaSyncAPICommunicator(facade, std::make_shared<business::KvUploadManagerAPICommunicator>(facade),
                                 std::make_shared<business::EmptyCryptoHelper>(),
                                 std::make_shared<business::KvQuotaManager>(facade))
{
}

} // namespace korvana::sync::testing
