#pragma once

#include <KorvanaPlatform/LogChannel.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace korvana::sync {

/// The named log channels of the sync engine. Every engine component and the
/// host address the same channel objects through `SyncLog`.
enum class SyncLogChannel : std::uint8_t {
    syncDecision,
    sync,
    syncLoopAction,
    conflictCopy,
    syncFlow,
    syncStepTracking,
    checkLocalChangesTask,
    cleanupSelectiveSync,
    selectiveSync,
    upload,
    debouncer,
    hash,
    downloadQueue,
    download,
    remoteChangesListener,
    persistence,
    localChangesListener,
    itemStatus,
    localChangesChecker,
    fileSystemEvents,
    localItem,
    metaHashCalculation,
    uploadQueue,
    syncAPICommunicatorImplementation,
    errorConversion,
    teamfolderTask,
    diffResolverTask,
};

inline constexpr std::size_t syncLogChannelCount = 27;

/// Access to the engine's channels. Each is created on first use with
/// `Logger::channel(name, verbosity)` and can be replaced for all later lines.
/// Every member may be called from any thread.
class SyncLog {
public:
    using Channel = std::shared_ptr<platform::LogChannel>;

    SyncLog() = delete;

    /// The channel's name as it appears in log output ("Local Item", ...).
    static std::string_view name(SyncLogChannel channel) noexcept;
    /// The verbosity the channel is created with: 0 for "Debouncer", 2 otherwise.
    static std::uint8_t initialVerbosity(SyncLogChannel channel) noexcept;

    /// The current channel object (created on first read).
    static Channel channel(SyncLogChannel channel);
    /// Replaces the channel for every later line; null goes back to the
    /// framework's channel of that name.
    static void replace(SyncLogChannel channel, Channel replacement);

    static Channel syncDecision() { return channel(SyncLogChannel::syncDecision); }
    static Channel sync() { return channel(SyncLogChannel::sync); }
    static Channel syncLoopAction() { return channel(SyncLogChannel::syncLoopAction); }
    static Channel conflictCopy() { return channel(SyncLogChannel::conflictCopy); }
    static Channel syncFlow() { return channel(SyncLogChannel::syncFlow); }
    static Channel syncStepTracking() { return channel(SyncLogChannel::syncStepTracking); }
    static Channel checkLocalChangesTask() { return channel(SyncLogChannel::checkLocalChangesTask); }
    static Channel cleanupSelectiveSync() { return channel(SyncLogChannel::cleanupSelectiveSync); }
    static Channel selectiveSync() { return channel(SyncLogChannel::selectiveSync); }
    static Channel upload() { return channel(SyncLogChannel::upload); }
    static Channel debouncer() { return channel(SyncLogChannel::debouncer); }
    static Channel hash() { return channel(SyncLogChannel::hash); }
    static Channel downloadQueue() { return channel(SyncLogChannel::downloadQueue); }
    static Channel download() { return channel(SyncLogChannel::download); }
    static Channel remoteChangesListener() { return channel(SyncLogChannel::remoteChangesListener); }
    static Channel persistence() { return channel(SyncLogChannel::persistence); }
    static Channel localChangesListener() { return channel(SyncLogChannel::localChangesListener); }
    static Channel itemStatus() { return channel(SyncLogChannel::itemStatus); }
    static Channel localChangesChecker() { return channel(SyncLogChannel::localChangesChecker); }
    static Channel fileSystemEvents() { return channel(SyncLogChannel::fileSystemEvents); }
    static Channel localItem() { return channel(SyncLogChannel::localItem); }
    static Channel metaHashCalculation() { return channel(SyncLogChannel::metaHashCalculation); }
    static Channel uploadQueue() { return channel(SyncLogChannel::uploadQueue); }
    static Channel syncAPICommunicatorImplementation()
    {
        return channel(SyncLogChannel::syncAPICommunicatorImplementation);
    }
    static Channel errorConversion() { return channel(SyncLogChannel::errorConversion); }
    static Channel teamfolderTask() { return channel(SyncLogChannel::teamfolderTask); }
    static Channel diffResolverTask() { return channel(SyncLogChannel::diffResolverTask); }
};

} // namespace korvana::sync
