/*
 * Raises the API channels to debug level and copies each line the logger hands to its sink into a
 * locked list, from which lines() returns a snapshot. The destructor detaches the sink and gives
 * each channel its old level back.
 */
#pragma once

// Records what the API's log channels write while a sign-in runs.

#include <KorvanaAPI/APILog.h>
#include <KorvanaPlatform/Logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::api::testing {

/// The lines the API's log channels write, at debug level, while it lives.
class APILogRecorder {
public:
    APILogRecorder()
    {
        for (const auto& channel : api::Log::Channel::API::allCases()) {
            channels_.emplace_back(channel, channel->verbosity());
            channel->setVerbosity(platform::LogVerbosity::debug);
        }
        sink_ = platform::Logger::addSink([this](const platform::LogRecord&, std::string_view line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(line);
        });
    }
    ~APILogRecorder()
    {
        // Detached by hand because sink_ is declared before lock_ and lines_: left to member
        // destruction it would go last, after the two members its callback uses.
        sink_ = {};
        for (const auto& [channel, verbosity] : channels_) {
            channel->setVerbosity(verbosity);
        }
    }
    // The sink's callback holds `this`, so the recorder must stay where it was built.
    APILogRecorder(const APILogRecorder&) = delete;
    APILogRecorder& operator=(const APILogRecorder&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    std::vector<std::pair<std::shared_ptr<platform::LogChannel>, std::uint8_t>> channels_;
    platform::Logger::SinkHandle sink_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace korvana::api::testing
