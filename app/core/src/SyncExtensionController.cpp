/*
 * Brings the file-manager extension to a wanted on or off state and repeats the attempt until the
 * observed state matches. Enabled means two things at once: the settings elect the extension and
 * the running probe reports it alive. A request elects the state immediately; if that is not
 * enough, a series of timed retries follows on the dispatch queue. One series runs at a time, and
 * later requests only replace the wanted state it reads at its next turn.
 */
#include <KorvanaAppCore/SyncExtensionController.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/InstanceLock.h>
#include <KorvanaPlatform/ProcessLauncher.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <system_error>

namespace korvana::app {

SyncExtensionController::Dependencies SyncExtensionController::programDependencies(
    std::shared_ptr<settings::SettingsManagerProtocol> settings, std::filesystem::path extensionProgram)
{
    Dependencies dependencies;
    dependencies.settings = std::move(settings);
    dependencies.isExtensionRunning = [] {
        const auto lock = platform::InstanceLock::finderExtensionLockFile();
        return lock && platform::InstanceLock::isHeld(*lock);
    };
    dependencies.startExtension = [program = std::move(extensionProgram)] {
        const auto started = platform::process::launchDetached({program.string()});
        if (!started) {
            AppLog::channel(AppLogChannel::flow)
                .error("The file-manager extension " + program.string() +
                       " cannot be started: " + std::generic_category().message(started.error()));
        }
        // elect() ignores this result. A failed start shows up as isExtensionRunning() staying
        // false, which leads to another attempt.
        return started.has_value();
    };
    dependencies.clock = platform::Clock::system();
    return dependencies;
}

std::shared_ptr<SyncExtensionController> SyncExtensionController::create(Dependencies dependencies)
{
    if (!dependencies.queue) {
        dependencies.queue = platform::DispatchQueue::main();
    }
    if (!dependencies.clock) {
        dependencies.clock = platform::Clock::system();
    }
    // Shared ownership is required: scheduleRetry() calls weak_from_this(), which is empty for an
    // object no shared_ptr owns, and the retry would then do nothing.
    return std::shared_ptr<SyncExtensionController>(new SyncExtensionController(std::move(dependencies)));
}

SyncExtensionController::SyncExtensionController(Dependencies dependencies) : dependencies_(std::move(dependencies))
{
}

bool SyncExtensionController::isExtensionEnabled() const
{
    return dependencies_.settings && dependencies_.settings->finderExtensionElected() &&
           dependencies_.isExtensionRunning && dependencies_.isExtensionRunning();
}

void SyncExtensionController::update(bool isLoggedIn)
{
    converge(isLoggedIn && dependencies_.settings && dependencies_.settings->showBadgesInFinder());
}

void SyncExtensionController::disableFinderExtension()
{
    // At once, even while a switch-on is still being repeated: this runs as
    // the program quits, when no repeat comes any more, and an extension left
    // elected would keep badging a folder nobody syncs.
    elect(false);
    converge(false);
}

void SyncExtensionController::converge(bool wanted)
{
    wanted_ = wanted;
    if (isConverging.get()) {
        // The running repeats elect the latest wanted state at their next turn.
        return;
    }
    // The election is compared on its own because isExtensionEnabled() is also false for an
    // extension that is elected but not running. A switch-off in that state still has to clear the
    // election.
    const bool elected = dependencies_.settings && dependencies_.settings->finderExtensionElected();
    if (isExtensionEnabled() == wanted && elected == wanted) {
        return;
    }
    elect(wanted);
    if (isExtensionEnabled() == wanted) {
        return;
    }
    retries_ = 0;
    isConverging.set(true);
    scheduleRetry();
}

void SyncExtensionController::elect(bool wanted)
{
    if (!dependencies_.settings) {
        return;
    }
    dependencies_.settings->setFinderExtensionElected(wanted);
    // Only a missing process is started, so a retry does not launch a second one beside it.
    // Switching off just clears the election and ends no process here.
    if (wanted && !(dependencies_.isExtensionRunning && dependencies_.isExtensionRunning()) &&
        dependencies_.startExtension) {
        dependencies_.startExtension();
    }
}

void SyncExtensionController::scheduleRetry()
{
    auto item = platform::DispatchWorkItem::create([weak = weak_from_this()] {
        if (const auto strong = weak.lock()) {
            strong->retry();
        }
    });
    dependencies_.clock->schedule(dependencies_.queue, dependencies_.retryInterval, std::move(item));
}

void SyncExtensionController::retry()
{
    elect(wanted_);
    if (isExtensionEnabled() == wanted_) {
        isConverging.set(false);
        return;
    }
    // With maximumRetries at 3, the third failed retry ends the series and the warning says 4
    // attempts, because converge() made the first one itself. isConverging has to return to false
    // on both exits, or converge() would return early from then on.
    if (++retries_ >= dependencies_.maximumRetries) {
        AppLog::channel(AppLogChannel::flow)
            .warning("The file-manager extension is still {} after {} attempts; it is left so until the next request",
                     isExtensionEnabled() ? "enabled" : "disabled", retries_ + 1);
        isConverging.set(false);
        return;
    }
    scheduleRetry();
}

} // namespace korvana::app
