#pragma once

#include <KorvanaSync/remote/SyncAPIError.h>
#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/transfers/TransferProgress.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

struct NewLocalItemUploadable;
struct ExistingLocalItemPartialInfo;
struct SyncFileContentHashContainer;

/// Takes the body of a streamed download (`downloadFileStreamed`) as it
/// arrives, on one thread at a time.
class DownloadBodySink {
public:
    virtual ~DownloadBodySink() = default;
    /// Where a communicator that does not stream bodies writes this one
    /// instead (then nothing is handed to the sink).
    virtual std::filesystem::path file() const = 0;
    /// A new answer begins (another attempt, a redirect): the bytes handed
    /// over before count for nothing.
    virtual void restart() = 0;
    /// The next bytes of the body, in order. False ends the transfer at once
    /// with an error; the sink knows why.
    virtual bool receive(std::span<const std::uint8_t> bytes) = 0;

protected:
    DownloadBodySink() = default;
    DownloadBodySink(const DownloadBodySink&) = default;
    DownloadBodySink& operator=(const DownloadBodySink&) = default;
};

/// The host's remote operations: the engine's only way to the server.
///
/// Every operation returns at once and calls its completion exactly once,
/// on any thread, with the success value or a `SyncAPIError`. Every member
/// may be called concurrently from any thread.
class SyncAPICommunicator {
public:
    using ItemPointer = std::shared_ptr<const SyncAPIItem>;
    using ItemWithHashPointer = std::shared_ptr<const SyncAPIItemWithHash>;
    template <class T>
    using Completion = std::function<void(common::Result<T, SyncAPIError>)>;
    using CancelablePointer = std::shared_ptr<common::Cancelable>;
    /// Half-open ranges of byte (or block) positions.
    struct Range {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = 0;
    };

    virtual ~SyncAPICommunicator() = default;

    /// "Bearer <access token>", or none without a token.
    virtual std::optional<std::string> bearerAccessToken() const = 0;
    /// False when the server refuses the refresh as unauthorised; true otherwise.
    virtual void refreshAuthentication(std::function<void(bool)> completion) = 0;
    virtual void createDirectory(const std::string& forName, const std::string& withParentRemoteIdentifier,
                                 common::Date modifiedTime, common::Date parentModifiedTime,
                                 SyncItemExistBehavior onExist, Completion<ItemPointer> completion) = 0;
    virtual CancelablePointer uploadFile(const NewLocalItemUploadable& localItemToUpload,
                                         SyncItemExistBehavior onExist, Completion<ItemPointer> completion) = 0;
    virtual CancelablePointer uploadPartOfFile(const ExistingLocalItemPartialInfo& localItemToUpdate,
                                               Completion<void> completion) = 0;
    virtual void truncateFile(const std::string& forRemoteIdentifier, std::int64_t toSize,
                              common::Date modifiedTime, Completion<ItemPointer> completion) = 0;
    virtual CancelablePointer downloadFile(const std::string& forRemoteIdentifier,
                                           const std::filesystem::path& toLocalURL,
                                           std::function<void(const TransferProgress&)> progress,
                                           Completion<void> completion) = 0;
    /// As `downloadFile`, with the accepted body handed to `sink` piece by
    /// piece as it arrives instead of written by the communicator; every
    /// piece comes before the completion. A communicator that does not
    /// stream bodies writes it into `sink->file()` as `downloadFile` does.
    virtual CancelablePointer downloadFileStreamed(const std::string& forRemoteIdentifier,
                                                   std::shared_ptr<DownloadBodySink> sink,
                                                   std::function<void(const TransferProgress&)> progress,
                                                   Completion<void> completion)
    {
        const auto file = sink->file();
        return downloadFile(forRemoteIdentifier, file, std::move(progress), std::move(completion));
    }
    virtual CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier,
                                                 const std::filesystem::path& toLocalURL, Range rangeToDownload,
                                                 Completion<std::vector<std::uint8_t>> completion) = 0;
    virtual void renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                            std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                            Completion<ItemPointer> completion) = 0;
    virtual void renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                                 std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) = 0;
    virtual void directoryInfo(const SyncAPIItemIdentifier& identifier,
                               Completion<ItemWithHashPointer> completion) = 0;
    virtual void contentOfDirectory(const std::string& remoteIdentifier,
                                    Completion<std::vector<ItemWithHashPointer>> completion) = 0;
    virtual void fileHash(const std::string& forRemoteIdentifier, std::uint64_t level,
                          std::optional<Range> andRange,
                          Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion) = 0;
    virtual void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) = 0;
    /// `itemMetadata` answered on `queue`. By default the answer is handed
    /// on to it from wherever it came; a communicator that can deliver there
    /// itself saves the queue in between.
    virtual void itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue,
                                const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion);
    virtual void deleteItems(const std::vector<std::string>& withRemoteIdentifiers, Completion<void> completion) = 0;
    virtual void copyItems(const std::vector<std::string>& withRemoteIdentifiers,
                           const std::string& toDestinationRemoteIdentifier, SyncItemExistBehavior onExist,
                           Completion<std::vector<ItemPointer>> completion) = 0;
    virtual void updateModifiedTime(common::Date modifiedTime, const SyncAPIItemIdentifier& forRemoteIdentifier,
                                    Completion<void> completion) = 0;
    virtual void moveFile(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                          const std::string& withFileName, std::optional<common::Date> sourceParentModifiedTime,
                          std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist,
                          Completion<ItemPointer> completion) = 0;
    virtual void moveDirectory(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                               const std::string& withDirectoryName,
                               std::optional<common::Date> sourceParentModifiedTime,
                               std::optional<common::Date> destinationParentModifiedTime,
                               SyncItemExistBehavior onExist, Completion<ItemPointer> completion) = 0;
    virtual void isEnoughQuotaAvailableForUpload(std::uint64_t fileSize, std::uint64_t totalUploadingSize,
                                                 Completion<void> completion) = 0;

protected:
    SyncAPICommunicator() = default;
    SyncAPICommunicator(const SyncAPICommunicator&) = default;
    SyncAPICommunicator& operator=(const SyncAPICommunicator&) = default;
};

/// A completion that hands its answer on to `completion` on `queue`.
SyncAPICommunicator::Completion<SyncAPICommunicator::ItemWithHashPointer> answeredOn(
    std::shared_ptr<platform::DispatchQueue> queue,
    SyncAPICommunicator::Completion<SyncAPICommunicator::ItemWithHashPointer> completion);

} // namespace korvana::sync
