#pragma once

// What download-task tests share: a delegate that records every reported end,
// as the download queue would receive it, the file number of a path and the
// nodes of a content hash tree as texts.

#include "support/DownloadTemporaries.h"
#include "support/ListenerFakes.h"

#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/transfers/Downloader.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::sync::testing {

/// The node texts of `tree` as "level/block text", in its order.
inline std::vector<std::string> contentTreeNodeTexts(const FileContentHashTree& tree)
{
    std::vector<std::string> texts;
    for (const auto& node : tree.nodes()) {
        texts.push_back(std::to_string(node.hashLevel()) + "/" + std::to_string(node.blockNumber()) + " " +
                        node.string());
    }
    return texts;
}

/// Records the ends download tasks report.
class RecordingDownloadDelegate final : public DownloadTaskDelegate {
public:
    void downloadTaskFinished(std::shared_ptr<DownloadTask>, std::shared_ptr<DownloadQueueItem>,
                              TaskResult result) override
    {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
    }
    std::vector<TaskResult> results() const
    {
        std::lock_guard lock(mutex_);
        return results_;
    }

    /// Performs `download` (cancelled at once when asked) and waits for its
    /// report; a second report, which would come through the main queue as
    /// well, fails the test.
    template <class Task>
    TaskResult performAndWaitForTheReport(const std::shared_ptr<Task>& download, bool cancelAtOnce = false)
    {
        const auto before = results().size();
        download->perform();
        if (cancelAtOnce) {
            download->cancel();
        }
        EXPECT_TRUE(pumpUntil([&] { return results().size() > before; }));
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
        const auto all = results();
        EXPECT_EQ(all.size(), before + 1);
        return all.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<TaskResult> results_;
};

/// The file number of the object at `path` (a link itself, not followed).
inline ino_t inode(const std::filesystem::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

} // namespace korvana::sync::testing
