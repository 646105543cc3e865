/*
 * Hands out one log channel per SyncLogChannel value from a single process-wide table. The enum
 * value is the index into both the name list and the table, so the two must stay in step. A
 * channel is created on first request, and lookup and replacement share one mutex.
 */
#include <KorvanaSync/core/SyncLog.h>

#include <KorvanaPlatform/Logger.h>

#include <array>
#include <mutex>
#include <string>

namespace korvana::sync {

namespace {

// Order must match the enum. Extra names do not compile, but too few would leave empty names at
// the end.
constexpr std::array<std::string_view, syncLogChannelCount> channelNames{
    "Sync decision",
    "Sync",
    "Sync loop actions",
    "Conflict copy",
    "Sync flow",
    "Sync step tracking",
    "CheckForLocalChangesTask",
    "CleanupSelectiveSync",
    "SelectiveSync",
    "Upload",
    "Debouncer",
    "Hash",
    "Download queue",
    "Download",
    "Remote changes listener",
    "Persistence",
    "Local changes listener",
    "ItemStatus",
    "Local changes checker",
    "File system events",
    "Local Item",
    "MetaHash Calculation",
    "Upload queue",
    "SyncAPICommunicatorImplementation",
    "Error conversion",
    "TeamfolderTask",
    "DiffResolverTask",
};

struct ChannelTable {
    std::mutex mutex;
    std::array<SyncLog::Channel, syncLogChannelCount> channels;
};

ChannelTable& table()
{
    static ChannelTable instance;
    return instance;
}

std::size_t indexOf(SyncLogChannel channel) noexcept
{
    return static_cast<std::size_t>(channel);
}

} // namespace

std::string_view SyncLog::name(SyncLogChannel channel) noexcept
{
    return channelNames.at(indexOf(channel));
}

std::uint8_t SyncLog::initialVerbosity(SyncLogChannel channel) noexcept
{
    return channel == SyncLogChannel::debouncer ? 0 : 2;
}

SyncLog::Channel SyncLog::channel(SyncLogChannel channel)
{
    ChannelTable& channels = table();
    const std::lock_guard lock(channels.mutex);
    Channel& slot = channels.channels.at(indexOf(channel));
    // An empty slot means not created yet, so storing an empty channel through replace() makes the
    // next lookup build the default one again.
    if (!slot) {
        slot = platform::Logger::channel(std::string(name(channel)), initialVerbosity(channel));
    }
    return slot;
}

void SyncLog::replace(SyncLogChannel channel, Channel replacement)
{
    ChannelTable& channels = table();
    const std::lock_guard lock(channels.mutex);
    channels.channels.at(indexOf(channel)) = std::move(replacement);
}

} // namespace korvana::sync
