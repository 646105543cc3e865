/*
 * Collects one log channel's messages in memory: the constructor saves the verbosity and the
 * console switch, sets its own and adds a sink, and the destructor puts them back. Both settings
 * outlive the object, so overlapping captures must end in reverse order.
 */
#pragma once

#include <KorvanaSync/core/SyncLog.h>

#include <KorvanaPlatform/Logger.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::sync::testing {

/// The messages one channel writes at `verbosity` while the capture exists,
/// with the console off.
class ChannelLogCapture {
public:
    ChannelLogCapture(SyncLog::Channel channel, std::uint8_t verbosity)
        : channel_(std::move(channel))
        , previousVerbosity_(channel_->verbosity())
        , previousConsole_(platform::Logger::isConsoleLoggingEnabled())
    {
        channel_->setVerbosity(verbosity);
        platform::Logger::setConsoleLoggingEnabled(false);
        sink_ = platform::Logger::addSink([this](const platform::LogRecord& record, std::string_view) {
            // The sink is added to the logger as a whole, so records of other channels have to be
            // filtered out by name.
            if (record.channel == channel_->name()) {
                std::lock_guard lock(mutex_);
                messages_.emplace_back(record.message);
            }
        });
    }
    ~ChannelLogCapture()
    {
        // The sink goes first, because its lambda uses this object's members.
        sink_.reset();
        platform::Logger::setConsoleLoggingEnabled(previousConsole_);
        channel_->setVerbosity(previousVerbosity_);
    }
    // A copy would restore the saved settings a second time.
    ChannelLogCapture(const ChannelLogCapture&) = delete;
    ChannelLogCapture& operator=(const ChannelLogCapture&) = delete;

    std::vector<std::string> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    SyncLog::Channel channel_;
    std::uint8_t previousVerbosity_;
    bool previousConsole_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    platform::Logger::SinkHandle sink_;
};

} // namespace korvana::sync::testing
