/*
 * Points the program's deployment at a service emulator before an engine is made, and restores the
 * built-in one after the engine has stopped. Teardown stops sync first, then sends a marker block
 * through each queue in turn. The deployment changes back only after those waits.
 */
#include "support/EmulatorEngine.h"

#include <KorvanaAppCore/Api.h>

#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaSync/core/KorvanaSync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace korvana::app::testing {

api::KorvanaDeployment useEmulatorDeployment(const std::string& baseURL, const std::string& certificateFile)
{
    // Drops the four characters of the version suffix: "host:80/2.1" becomes "host:80".
    const std::string origin = baseURL.substr(0, baseURL.size() - std::string("/2.1").size());
    auto deployment = api::KorvanaDeployment::builtIn();
    auto& orvex = deployment[Api::orvex];
    orvex.apiHost = orvex.webHost = orvex.staticHost = origin;
    orvex.trustedCertificatesFile = certificateFile;
    setDeployment(deployment);
    return deployment;
}

void stopEngineAndDrainQueues(const std::shared_ptr<business::BusinessFacade>& facade)
{
    // A wrapper such as ForwardingFacade is no KorvanaFacade: the cast gives null and only the
    // queues are drained.
    if (const auto korvanaFacade = std::dynamic_pointer_cast<business::KorvanaFacade>(facade)) {
        korvanaFacade->components()->stopSync();
    }
    // The main queue comes twice, so that blocks the engine's queues post to it while draining are
    // run too.
    for (const auto& queue : {platform::DispatchQueue::main(), sync::KorvanaSync::Queue::localItemsQueue(),
                              sync::KorvanaSync::Queue::syncLoopQueue(), sync::KorvanaSync::Queue::apiQueue(),
                              sync::KorvanaSync::Queue::downloadQueue(), platform::DispatchQueue::main()}) {
        // Shared with the block, which may still run after a timed-out wait has ended this
        // iteration.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        queue->async([drained] { drained->store(true); });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return drained->load(); }, std::chrono::seconds(60)));
    }
    setDeployment(api::KorvanaDeployment::builtIn());
}

} // namespace korvana::app::testing
