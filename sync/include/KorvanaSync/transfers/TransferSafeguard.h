#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace korvana::sync {

class Downloader;
class Uploader;

/// Keeps an upload and a download of the same local file apart: answers
/// whether a local file is being uploaded, and whether a download to it is
/// waiting or running. The engine makes one before its two transfer managers,
/// which register themselves (held weakly).
class TransferSafeguard {
public:
    using URL = std::filesystem::path;

    virtual ~TransferSafeguard() = default;

    virtual void setUploader(std::weak_ptr<Uploader> uploader) = 0;
    virtual void setDownloader(std::weak_ptr<Downloader> downloader) = 0;
    /// Whether the upload queue has the file at `forLocalURL` waiting or
    /// uploading; false when the file has no local identifier (nothing there).
    /// Fails with `unfulfilledRequirement` while no upload queue is registered.
    virtual common::Result<bool, SyncResolverError> isUploading(const URL& forLocalURL) const = 0;
    /// Whether a download to `atLocalURL` is waiting or running. Fails with
    /// `unfulfilledRequirement` while no download queue is registered.
    virtual common::Result<bool, SyncResolverError> isDownloading(const URL& atLocalURL) const = 0;

protected:
    TransferSafeguard() = default;
    TransferSafeguard(const TransferSafeguard&) = default;
    TransferSafeguard& operator=(const TransferSafeguard&) = default;
};

class KvTransferSafeguard final : public TransferSafeguard {
public:
    void setUploader(std::weak_ptr<Uploader> uploader) override;
    void setDownloader(std::weak_ptr<Downloader> downloader) override;
    common::Result<bool, SyncResolverError> isUploading(const URL& forLocalURL) const override;
    common::Result<bool, SyncResolverError> isDownloading(const URL& atLocalURL) const override;

private:
    mutable std::mutex mutex_;
    std::weak_ptr<Uploader> uploader_;
    std::weak_ptr<Downloader> downloader_;
};

} // namespace korvana::sync
