#pragma once

#include <KorvanaSync/transfers/Downloader.h>

#include <filesystem>
#include <memory>

namespace korvana::bench {

/// A whole-file download that starts and never ends by itself: the queue's
/// running slots stay taken and every later request waits behind them.
class HeldDownloadTask final : public sync::DownloadTask {
public:
    explicit HeldDownloadTask(std::shared_ptr<sync::DownloadQueueItem> queueItem) : item_(std::move(queueItem)) {}
    bool didStart() const override { return true; }
    sync::ItemIdentifier remoteIdentifier() const override { return item_->remoteIdentifier(); }
    std::filesystem::path localURL() const override { return item_->localURL(); }
    void perform() override {}
    void cancel() override {}

private:
    const std::shared_ptr<sync::DownloadQueueItem> item_;
};

} // namespace korvana::bench
