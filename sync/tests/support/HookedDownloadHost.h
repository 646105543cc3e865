#pragma once

// The test host with a moment between a download's bytes arriving and the
// engine writing them: a hook, set by the test, runs once on the answering
// thread just before the next download answer (whole file or range) reaches
// the engine. A test changes the disk there, as a user could while a
// download runs. Another hook hands the next streamed body's sink to the
// test before the request goes out: what the test gives it stands for an
// earlier attempt whose answer the real one replaces. A third sees every
// ranged request as it is asked for.

#include "host/HostSyncAPICommunicator.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace korvana::sync::testing {

class HookedDownloadHost final : public HostSyncAPICommunicator {
public:
    /// Runs `hook` once, before the next download answer is passed on.
    void beforeNextDownloadAnswer(std::function<void()> hook)
    {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    CancelablePointer downloadFile(const std::string& forRemoteIdentifier, const std::filesystem::path& toLocalURL,
                                   std::function<void(const TransferProgress&)> progress,
                                   Completion<void> completion) override
    {
        return HostSyncAPICommunicator::downloadFile(forRemoteIdentifier, toLocalURL, std::move(progress),
                                                     hooked(std::move(completion)));
    }

    /// Runs `hook` once with the sink of the next streamed body, before its request goes out.
    void beforeNextStreamedBody(std::function<void(DownloadBodySink&)> hook)
    {
        std::lock_guard lock(mutex_);
        bodyHook_ = std::move(hook);
    }

    CancelablePointer downloadFileStreamed(const std::string& forRemoteIdentifier,
                                           std::shared_ptr<DownloadBodySink> sink,
                                           std::function<void(const TransferProgress&)> progress,
                                           Completion<void> completion) override
    {
        std::function<void(DownloadBodySink&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::exchange(bodyHook_, nullptr);
        }
        if (hook) {
            hook(*sink);
        }
        return HostSyncAPICommunicator::downloadFileStreamed(forRemoteIdentifier, std::move(sink), std::move(progress),
                                                             hooked(std::move(completion)));
    }

    /// Runs `hook` for every ranged request from now on, with the file it is
    /// for and its range, on the thread that asks, before the request goes out.
    void onEachRangeRequest(std::function<void(const std::filesystem::path&, Range)> hook)
    {
        std::lock_guard lock(mutex_);
        rangeHook_ = std::move(hook);
    }

    CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier,
                                         const std::filesystem::path& toLocalURL, Range rangeToDownload,
                                         Completion<std::vector<std::uint8_t>> completion) override
    {
        std::function<void(const std::filesystem::path&, Range)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = rangeHook_;
        }
        if (hook) {
            hook(toLocalURL, rangeToDownload);
        }
        return HostSyncAPICommunicator::downloadPartOfFile(forRemoteIdentifier, toLocalURL, rangeToDownload,
                                                           hooked(std::move(completion)));
    }

private:
    template <class T>
    Completion<T> hooked(Completion<T> completion)
    {
        return [this, completion = std::move(completion)](common::Result<T, SyncAPIError> result) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                hook = std::exchange(hook_, nullptr);
            }
            if (hook) {
                hook();
            }
            completion(std::move(result));
        };
    }

    std::mutex mutex_;
    std::function<void()> hook_;
    std::function<void(DownloadBodySink&)> bodyHook_;
    std::function<void(const std::filesystem::path&, Range)> rangeHook_;
};

} // namespace korvana::sync::testing
