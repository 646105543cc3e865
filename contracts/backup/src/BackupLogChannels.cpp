/*
 * Holds the two log channels of the backup code, each in its own slot that callers can read or
 * replace. The public getters and setters forward to a function-local static slot, so a slot
 * exists from its first use, and its channel is requested from the platform logger only when a
 * getter finds none.
 */
#include <KorvanaBackup/BackupLogChannels.h>

#include <KorvanaPlatform/Logger.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace korvana::backup::Log::Channel {

namespace {

// One replaceable channel, made on first use. The mutex makes the first use
// create it once and lets another thread replace it at any time.
class ChannelSlot {
public:
    ChannelSlot(const char* name, std::uint8_t verbosity)
        : name_(name)
        , verbosity_(verbosity)
    {
    }

    std::shared_ptr<platform::LogChannel> get()
    {
        const std::lock_guard lock(mutex_);
        // A channel set before the first read is kept and no default is made. Setting null empties
        // the slot, so the next read creates the default again.
        if (!channel_) {
            channel_ = platform::Logger::channel(name_, verbosity_);
        }
        return channel_;
    }

    void set(std::shared_ptr<platform::LogChannel> channel)
    {
        const std::lock_guard lock(mutex_);
        channel_ = std::move(channel);
    }

private:
    const char* name_;
    std::uint8_t verbosity_;
    std::mutex mutex_;
    std::shared_ptr<platform::LogChannel> channel_;
};

ChannelSlot& flowSlot()
{
    // Initialisation of a local static is thread-safe, so concurrent first callers share one slot.
    static ChannelSlot slot("Backup Flow", 0);
    return slot;
}

ChannelSlot& backupEngineSDKSlot()
{
    static ChannelSlot slot("BackupEngine", 0);
    return slot;
}

} // namespace

std::shared_ptr<platform::LogChannel> Backup::flow()
{
    return flowSlot().get();
}

void Backup::setFlow(std::shared_ptr<platform::LogChannel> channel)
{
    flowSlot().set(std::move(channel));
}

std::shared_ptr<platform::LogChannel> Backup::backupEngineSDK()
{
    return backupEngineSDKSlot().get();
}

void Backup::setBackupEngineSDK(std::shared_ptr<platform::LogChannel> channel)
{
    backupEngineSDKSlot().set(std::move(channel));
}

} // namespace korvana::backup::Log::Channel
