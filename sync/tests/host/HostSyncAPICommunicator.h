#pragma once

// The application's sync communicator as the test host builds it: over the
// online API facade of the REST client the host configured (the tests run
// against the emulator on loopback, where the platform's reachability may
// report no network, so the switching facade would answer offline), the
// upload manager's single requests, the crypto helper of an account without
// encryption and the quota manager. Tests that need to hold or script an
// answer derive from it and override the requirement.

#include <KorvanaBusiness/KorvanaSyncAPICommunicator.h>

namespace korvana::sync::testing {

class HostSyncAPICommunicator : public business::KorvanaSyncAPICommunicator {
public:
    HostSyncAPICommunicator();

private:
    explicit HostSyncAPICommunicator(std::shared_ptr<business::APIFacade> facade);
};

} // namespace korvana::sync::testing
