#pragma once

// The sync engine's remote operations over the business API facade: one
// facade call per requirement (a listing pages through the directory), or
// one single-request upload call of the upload manager. Answers become the
// engine's remote items, hash containers or `SyncAPIError` values; every
// completion arrives on the main queue.

#include <KorvanaSync/remote/SyncAPICommunicator.h>

#include <cstdint>
#include <memory>
#include <string>

namespace korvana::business {

class APIFacade;
class APIFileUploadInfo;
class CryptoHelper;
class KvUploadManagerAPICommunicator;
struct StringIdentifierOrPath;
class QuotaManager;

class KorvanaSyncAPICommunicator : public sync::SyncAPICommunicator {
public:
    /// Members asked for per listing page.
    static constexpr std::int64_t pageSize = 5000;
    /// Uploads below this size (the file, or all uploads in progress) never
    /// wait for a quota request.
    static constexpr std::uint64_t quotaCheckThreshold = 10ULL * 1024 * 1024;
    /// A directory announcing more members than this is not listed: no sync
    /// root holds that many in one folder, and paging through a server's
    /// claim would not end.
    static constexpr std::int64_t maximumDirectoryMembers = 10'000'000;

    KorvanaSyncAPICommunicator(std::shared_ptr<APIFacade> apiFacade,
                               std::shared_ptr<KvUploadManagerAPICommunicator> uploadManager,
                               std::shared_ptr<const CryptoHelper> cryptoHelper,
                               std::shared_ptr<QuotaManager> quotaManager);

    std::optional<std::string> bearerAccessToken() const override;
    void refreshAuthentication(std::function<void(bool)> completion) override;
    void createDirectory(const std::string& forName, const std::string& withParentRemoteIdentifier,
                         common::Date modifiedTime, common::Date parentModifiedTime, sync::SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override;
    CancelablePointer uploadFile(const sync::NewLocalItemUploadable& localItemToUpload,
                                 sync::SyncItemExistBehavior onExist, Completion<ItemPointer> completion) override;
    CancelablePointer uploadPartOfFile(const sync::ExistingLocalItemPartialInfo& localItemToUpdate,
                                       Completion<void> completion) override;
    void truncateFile(const std::string& forRemoteIdentifier, std::int64_t toSize, common::Date modifiedTime,
                      Completion<ItemPointer> completion) override;
    CancelablePointer downloadFile(const std::string& forRemoteIdentifier, const std::filesystem::path& toLocalURL,
                                   std::function<void(const sync::TransferProgress&)> progress,
                                   Completion<void> completion) override;
    /// The body goes to `sink` as it arrives; `progress` is told on the main
    /// queue when the first bytes came and then at most every 50 ms.
    CancelablePointer downloadFileStreamed(const std::string& forRemoteIdentifier,
                                           std::shared_ptr<sync::DownloadBodySink> sink,
                                           std::function<void(const sync::TransferProgress&)> progress,
                                           Completion<void> completion) override;
    CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier,
                                         const std::filesystem::path& toLocalURL, Range rangeToDownload,
                                         Completion<std::vector<std::uint8_t>> completion) override;
    void renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                    std::optional<common::Date> parentModifiedTime, sync::SyncItemExistBehavior onExist,
                    Completion<ItemPointer> completion) override;
    void renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                         std::optional<common::Date> parentModifiedTime, sync::SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override;
    void directoryInfo(const sync::SyncAPIItemIdentifier& identifier,
                       Completion<ItemWithHashPointer> completion) override;
    /// Every member of the directory, in pages of `pageSize`. The listing
    /// fails as a whole (nothing partial is delivered) when a page fails, a
    /// page comes back empty before "nmembers" members were collected, or the
    /// pages hold more than that: the engine takes a missing member for
    /// deleted. When "nmembers" changes between pages the listing starts over
    /// from the first page once, and fails when it changes again. A member
    /// that cannot be read is handed over as its unsupported stand-in
    /// (`KorvanaSyncAPIItemWithHash::unsupported`), which the engine records
    /// as an item it does not synchronise; one without a usable identifier is
    /// left out; both are logged and the rest is listed.
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override;
    void fileHash(const std::string& forRemoteIdentifier, std::uint64_t level, std::optional<Range> andRange,
                  Completion<std::shared_ptr<const sync::SyncFileContentHashContainer>> completion) override;
    void itemMetadata(const sync::SyncAPIItemIdentifier& identifier,
                      Completion<ItemWithHashPointer> completion) override;
    /// Delivers the answer on `queue` itself instead of on the main queue; a
    /// queue other than the main queue also reads the answer there, straight
    /// from the transfer, with no queue in between.
    void itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue,
                        const sync::SyncAPIItemIdentifier& identifier,
                        Completion<ItemWithHashPointer> completion) override;
    void deleteItems(const std::vector<std::string>& withRemoteIdentifiers, Completion<void> completion) override;
    void copyItems(const std::vector<std::string>& withRemoteIdentifiers,
                   const std::string& toDestinationRemoteIdentifier, sync::SyncItemExistBehavior onExist,
                   Completion<std::vector<ItemPointer>> completion) override;
    void updateModifiedTime(common::Date modifiedTime, const sync::SyncAPIItemIdentifier& forRemoteIdentifier,
                            Completion<void> completion) override;
    void moveFile(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                  const std::string& withFileName, std::optional<common::Date> sourceParentModifiedTime,
                  std::optional<common::Date> destinationParentModifiedTime, sync::SyncItemExistBehavior onExist,
                  Completion<ItemPointer> completion) override;
    void moveDirectory(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                       const std::string& withDirectoryName, std::optional<common::Date> sourceParentModifiedTime,
                       std::optional<common::Date> destinationParentModifiedTime, sync::SyncItemExistBehavior onExist,
                       Completion<ItemPointer> completion) override;
    void isEnoughQuotaAvailableForUpload(std::uint64_t fileSize, std::uint64_t totalUploadingSize,
                                         Completion<void> completion) override;

    /// The server path a new file goes to when its parent is given as a URL
    /// relative to the sync root: "/" followed by that path, taken as the
    /// local name it is (never percent-decoded: a folder may be named "a%20b").
    static std::string uploadTargetPath(const std::filesystem::path& relativeParent);

private:
    const std::shared_ptr<APIFacade> apiFacade_;
    const std::shared_ptr<KvUploadManagerAPICommunicator> uploadManager_;
    const std::shared_ptr<const CryptoHelper> cryptoHelper_;
    const std::shared_ptr<QuotaManager> quotaManager_;
};

} // namespace korvana::business
