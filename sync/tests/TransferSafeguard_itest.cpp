// The transfer safeguard on a real folder: a file counts as uploading by its
// local identifier (its inode), a download by its local URL, and a missing or
// released transfer queue is an error rather than a silent "no".

#include "support/TempFolder.h"

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <gtest/gtest.h>

#include <set>

namespace korvana::sync {
namespace {

using testing::TempFolder;
using testing::writeFile;

/// An upload queue that only answers which local items it holds.
class HeldUploads final : public Uploader {
public:
    std::set<std::string> identifiers;

    bool isUploading() const override { return !identifiers.empty(); }
    std::vector<ItemIdentifier> uploadingOrQueuedItems() const override { return {}; }
    bool isCreating(const std::string&, const std::string&) const override { return false; }
    bool isUploading(const ItemIdentifier& forLocalIdentifier) const override
    {
        return identifiers.contains(forLocalIdentifier.string());
    }
    void uploadFile(std::shared_ptr<LocalFileContainer>, UploadPriority, UploadCompletion) override {}
    void cancelUpload(const ItemIdentifier&) override {}
    void cancelAll() override {}
};

/// A download queue that only answers which local URLs it holds.
class HeldDownloads final : public Downloader {
public:
    std::set<URL> urls;

    bool isDownloading() const override { return false; }
    bool hasDownloadingOrQueuedItems() const override { return !urls.empty(); }
    std::vector<DownloadingOrQueuedItem> downloadingOrQueuedItems() const override { return {}; }
    void downloadFile(std::shared_ptr<const SyncAPIItemWithHash>, const URL&, DownloadCompletion) override {}
    void cancelAll() override {}
    void cancelDownload(const ItemIdentifier&) override {}
    bool isItemDownloading(const URL& atLocalURL) const override { return urls.contains(atLocalURL); }
};

TEST(TransferSafeguardTest, AnswersThroughTheRegisteredQueues)
{
    TempFolder temp;
    const auto file = temp.path() / "report.txt";
    writeFile(file, "content");
    KvTransferSafeguard safeguard;

    auto uploading = safeguard.isUploading(file);
    ASSERT_FALSE(uploading.has_value());
    EXPECT_EQ(uploading.error().kind(), SyncResolverError::Kind::unfulfilledRequirement);
    EXPECT_EQ(uploading.error().text(),
              "Cannot determine if item at " + file.string() + " is uploading because uploader is nil");
    auto downloading = safeguard.isDownloading(file);
    ASSERT_FALSE(downloading.has_value());
    EXPECT_EQ(downloading.error().text(),
              "Cannot determine if item is downloading at " + file.string() + " because downloader is nil");

    auto uploads = std::make_shared<HeldUploads>();
    auto downloads = std::make_shared<HeldDownloads>();
    safeguard.setUploader(uploads);
    safeguard.setDownloader(downloads);
    EXPECT_EQ(safeguard.isUploading(file), false);
    EXPECT_EQ(safeguard.isDownloading(file), false);

    // A waiting upload is found by the file's inode, also after a rename.
    uploads->identifiers.insert(LocalItem::localIdentifier(file)->string());
    EXPECT_EQ(safeguard.isUploading(file), true);
    const auto renamed = temp.path() / "renamed.txt";
    std::filesystem::rename(file, renamed);
    EXPECT_EQ(safeguard.isUploading(renamed), true);
    // Nothing on disk: no identifier, so not uploading.
    EXPECT_EQ(safeguard.isUploading(file), false);

    downloads->urls.insert(file);
    EXPECT_EQ(safeguard.isDownloading(file), true);
    EXPECT_EQ(safeguard.isDownloading(renamed), false);

    // Released queues count as missing again.
    uploads.reset();
    downloads.reset();
    EXPECT_FALSE(safeguard.isUploading(renamed).has_value());
    EXPECT_FALSE(safeguard.isDownloading(file).has_value());
}

} // namespace
} // namespace korvana::sync
