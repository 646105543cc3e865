#pragma once

// What the tests that set sync up through the program's facade against the
// service emulator share: the deployment that points the program at the
// emulator, and the orderly stop of the engine before the facade goes.

#include <KorvanaAPI/KorvanaDeployment.h>

#include <memory>
#include <string>

namespace korvana::business {
class BusinessFacade;
}

namespace korvana::app::testing {

/// Makes the program's deployment the built-in one with the `orvex`
/// environment's hosts and trusted certificate those of the emulator at
/// `baseURL` (ending in "/2.1"), so that the engine a set-up makes trusts it;
/// returns that deployment.
api::KorvanaDeployment useEmulatorDeployment(const std::string& baseURL, const std::string& certificateFile);

/// Stops the facade's engine and lets the main queue and the engine's queues
/// finish what they hold, as at a sign-out; then the built-in deployment
/// again. Fails the test when a queue does not finish within a minute.
void stopEngineAndDrainQueues(const std::shared_ptr<business::BusinessFacade>& facade);

} // namespace korvana::app::testing
