#pragma once

// Small scripted stand-ins for what the sync loop drives: the two loop steps
// (finished by the test), a process activity that records begins and ends,
// transfer managers whose "busy" flags and lists the test sets, and a
// recorder of the engine's log lines.

#include <KorvanaSync/core/ProcessActivity.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncSteps.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/LogLevel.h>
#include <KorvanaPlatform/Logger.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvana::sync::testing {

/// The first step: every `perform` stays open until the test finishes it.
/// A subscription with an open call is running; a second call for it is
/// refused at once with `alreadyRunning`, as the real step does.
class ScriptedFirstStep final : public FirstStepSyncTask {
public:
    ~ScriptedFirstStep() override;
    struct Call {
        WebSocketSubscription subscription;
        SyncContext context;
        BrowseScope scope;
    };

    bool isRunning(const WebSocketSubscription& forSubscription) const override
    {
        std::lock_guard lock(mutex_);
        return open_.contains(forSubscription.directoryPublicID);
    }
    void perform(const WebSocketSubscription& forSubscription, SyncContext forContext, BrowseScope scope,
                 Completion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            if (!open_.contains(forSubscription.directoryPublicID)) {
                calls_.push_back({forSubscription, forContext, scope});
                open_.emplace(forSubscription.directoryPublicID, std::move(completion));
                return;
            }
        }
        completion(std::unexpected(SyncResolverError::alreadyRunning()));
    }
    void cancel() override { ++cancels; }

    /// Completes the open call of the subscription; false when there is none.
    /// `whileReady`, when given, runs once the subscription is ready again and
    /// before the completion, as a request arriving in between would.
    bool finish(const WebSocketSubscription& subscription, Result result = {},
                const std::function<void()>& whileReady = {})
    {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            const auto found = open_.find(subscription.directoryPublicID);
            if (found == open_.end()) {
                return false;
            }
            completion = std::move(found->second);
            open_.erase(found);
        }
        if (whileReady) {
            whileReady();
        }
        completion(std::move(result));
        return true;
    }
    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t callCount(const WebSocketSubscription& subscription) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(
            calls_, [&](const Call& call) { return call.subscription == subscription; }));
    }

    std::atomic<int> cancels{0};

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, Completion> open_;
};

/// The second step: one run at a time, open until the test finishes it; a
/// call while one is open completes at once without work, as the real step
/// does.
class ScriptedSecondStep final : public SecondStepSyncTask {
public:
    ~ScriptedSecondStep() override;
    void perform(std::set<ItemIdentifier> skipIdentifiers, Completion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            if (!open_) {
                skips_.push_back(std::move(skipIdentifiers));
                open_ = std::move(completion);
                return;
            }
            ++declined_;
        }
        completion({});
    }
    void cancel() override { ++cancels; }

    bool finish(Result result = {})
    {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            if (!open_) {
                return false;
            }
            completion = std::move(open_);
            open_ = nullptr;
        }
        completion(std::move(result));
        return true;
    }
    bool isOpen() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(open_);
    }
    std::size_t runCount() const
    {
        std::lock_guard lock(mutex_);
        return skips_.size();
    }
    std::vector<std::set<ItemIdentifier>> skips() const
    {
        std::lock_guard lock(mutex_);
        return skips_;
    }
    int declined() const
    {
        std::lock_guard lock(mutex_);
        return declined_;
    }

    std::atomic<int> cancels{0};

private:
    mutable std::mutex mutex_;
    Completion open_;
    std::vector<std::set<ItemIdentifier>> skips_;
    int declined_ = 0;
};

/// Records every begin (with its reason) and end; tokens count from 1.
class RecordingLoopActivity final : public ProcessActivity {
public:
    ~RecordingLoopActivity() override;
    Token begin(std::string_view reason) override
    {
        std::lock_guard lock(mutex_);
        reasons_.emplace_back(reason);
        open_.push_back(++lastToken_);
        return lastToken_;
    }
    void end(Token token) override
    {
        std::lock_guard lock(mutex_);
        ended_.push_back(token);
        std::erase(open_, token);
    }
    std::vector<std::string> reasons() const
    {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    std::size_t begins() const
    {
        std::lock_guard lock(mutex_);
        return reasons_.size();
    }
    std::size_t ends() const
    {
        std::lock_guard lock(mutex_);
        return ended_.size();
    }
    bool isActive() const
    {
        std::lock_guard lock(mutex_);
        return !open_.empty();
    }

private:
    mutable std::mutex mutex_;
    Token lastToken_ = 0;
    std::vector<std::string> reasons_;
    std::vector<Token> ended_;
    std::vector<Token> open_;
};

/// An upload queue that is as busy as the test says and records cancels.
class FlaggedUploader final : public Uploader {
public:
    ~FlaggedUploader() override;
    bool isUploading() const override { return uploading.load(); }
    std::vector<ItemIdentifier> uploadingOrQueuedItems() const override
    {
        std::lock_guard lock(mutex_);
        return items;
    }
    bool isCreating(const std::string&, const std::string&) const override { return false; }
    bool isUploading(const ItemIdentifier& forLocalIdentifier) const override
    {
        std::lock_guard lock(mutex_);
        return std::ranges::find(items, forLocalIdentifier) != items.end();
    }
    void uploadFile(std::shared_ptr<LocalFileContainer>, UploadPriority, UploadCompletion) override {}
    void cancelUpload(const ItemIdentifier& localIdentifier) override
    {
        std::lock_guard lock(mutex_);
        cancelled.push_back(localIdentifier);
    }
    void cancelAll() override {}
    std::vector<ItemIdentifier> cancelledUploads() const
    {
        std::lock_guard lock(mutex_);
        return cancelled;
    }
    void setItems(std::vector<ItemIdentifier> identifiers)
    {
        std::lock_guard lock(mutex_);
        items = std::move(identifiers);
    }

    std::atomic<bool> uploading{false};

private:
    mutable std::mutex mutex_;
    std::vector<ItemIdentifier> items;
    std::vector<ItemIdentifier> cancelled;
};

/// A download queue that is as busy as the test says and records cancels.
class FlaggedDownloader final : public Downloader {
public:
    ~FlaggedDownloader() override;
    bool isDownloading() const override { return downloading.load(); }
    bool hasDownloadingOrQueuedItems() const override
    {
        std::lock_guard lock(mutex_);
        return !items.empty();
    }
    std::vector<DownloadingOrQueuedItem> downloadingOrQueuedItems() const override
    {
        std::lock_guard lock(mutex_);
        return items;
    }
    void downloadFile(std::shared_ptr<const SyncAPIItemWithHash>, const URL&, DownloadCompletion) override {}
    void cancelAll() override {}
    void cancelDownload(const ItemIdentifier& remoteIdentifier) override
    {
        std::lock_guard lock(mutex_);
        cancelled.push_back(remoteIdentifier);
    }
    bool isItemDownloading(const URL&) const override { return false; }
    std::vector<ItemIdentifier> cancelledDownloads() const
    {
        std::lock_guard lock(mutex_);
        return cancelled;
    }
    void setItems(std::vector<DownloadingOrQueuedItem> downloads)
    {
        std::lock_guard lock(mutex_);
        items = std::move(downloads);
    }

    std::atomic<bool> downloading{false};

private:
    mutable std::mutex mutex_;
    std::vector<DownloadingOrQueuedItem> items;
    std::vector<ItemIdentifier> cancelled;
};

/// The lines every engine channel writes, at debug level, while it lives.
class SyncLogRecorder {
public:
    SyncLogRecorder()
    {
        for (std::size_t index = 0; index < syncLogChannelCount; ++index) {
            auto channel = SyncLog::channel(static_cast<SyncLogChannel>(index));
            channels_.emplace_back(channel, channel->verbosity());
            channel->setVerbosity(platform::LogVerbosity::debug);
        }
        sink_ = platform::Logger::addSink([this](const platform::LogRecord&, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~SyncLogRecorder()
    {
        sink_ = {};
        for (const auto& [channel, verbosity] : channels_) {
            channel->setVerbosity(verbosity);
        }
    }
    SyncLogRecorder(const SyncLogRecorder&) = delete;
    SyncLogRecorder& operator=(const SyncLogRecorder&) = delete;

    /// How many lines written so far contain the text.
    std::size_t count(std::string_view text) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::ranges::count_if(lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::vector<std::pair<std::shared_ptr<platform::LogChannel>, std::uint8_t>> channels_;
    platform::Logger::SinkHandle sink_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace korvana::sync::testing
