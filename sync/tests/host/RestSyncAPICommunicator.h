#pragma once

// The host's remote operations over the REST client (`KorvanaManager`), for
// tests that run the engine's remote operations against the service
// emulator. It follows the service's wire conventions (dates as whole
// seconds, names in NFC, "on_exist", half-open byte ranges turned into the
// "Range" header by the REST layer) and delivers every completion on the
// main queue, as the application's communicator does.
//
// Requirements that no test here needs answer `unfulfilledRequirement`.

#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>

#include <KorvanaAPI/JSON.h>

#include <string>

namespace korvana::sync::testing {

class RestSyncAPICommunicator : public SyncAPICommunicator {
public:
    /// The remote item an answer describes, or `deserialization` when it
    /// lacks what every item has ("Missing requirements") or, when hashes are
    /// asked for, a hash ("Cannot find all required hashes").
    static common::Result<std::shared_ptr<const SyncAPIItemWithHash>, SyncAPIError>
    itemFromAnswer(const api::JSONObject& answer, bool withHashes);
    /// One node of a file's hash answer: "chash" (else "hash") as its text,
    /// "level" required, "block" 0 unless a non-negative whole number; else
    /// `deserialization` ("Cannot find level or hashString").
    static common::Result<SyncFileContentHash, SyncAPIError> hashFromAnswer(const api::JSONObject& node);
    /// The answer itself as the top node and the first array of "list" as the
    /// lower nodes; a missing or empty "list" is `deserialization` ("Cannot
    /// find lowerLevelHashes"), and the first bad node's error is passed on.
    static common::Result<std::shared_ptr<const SyncFileContentHashContainer>, SyncAPIError>
    hashContainerFromAnswer(const api::JSONObject& answer);

    std::optional<std::string> bearerAccessToken() const override;
    void refreshAuthentication(std::function<void(bool)> completion) override;
    void createDirectory(const std::string& forName, const std::string& withParentRemoteIdentifier,
                         common::Date modifiedTime, common::Date parentModifiedTime, SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override;
    CancelablePointer uploadFile(const NewLocalItemUploadable& localItemToUpload, SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) override;
    CancelablePointer uploadPartOfFile(const ExistingLocalItemPartialInfo& localItemToUpdate,
                                       Completion<void> completion) override;
    void truncateFile(const std::string& forRemoteIdentifier, std::int64_t toSize, common::Date modifiedTime,
                      Completion<ItemPointer> completion) override;
    CancelablePointer downloadFile(const std::string& forRemoteIdentifier, const std::filesystem::path& toLocalURL,
                                   std::function<void(const TransferProgress&)> progress,
                                   Completion<void> completion) override;
    CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier,
                                         const std::filesystem::path& toLocalURL, Range rangeToDownload,
                                         Completion<std::vector<std::uint8_t>> completion) override;
    void renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                    std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                    Completion<ItemPointer> completion) override;
    void renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                         std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override;
    void directoryInfo(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override;
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override;
    void fileHash(const std::string& forRemoteIdentifier, std::uint64_t level, std::optional<Range> andRange,
                  Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion) override;
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override;
    void deleteItems(const std::vector<std::string>& withRemoteIdentifiers, Completion<void> completion) override;
    void copyItems(const std::vector<std::string>& withRemoteIdentifiers,
                   const std::string& toDestinationRemoteIdentifier, SyncItemExistBehavior onExist,
                   Completion<std::vector<ItemPointer>> completion) override;
    void updateModifiedTime(common::Date modifiedTime, const SyncAPIItemIdentifier& forRemoteIdentifier,
                            Completion<void> completion) override;
    void moveFile(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                  const std::string& withFileName, std::optional<common::Date> sourceParentModifiedTime,
                  std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist,
                  Completion<ItemPointer> completion) override;
    void moveDirectory(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                       const std::string& withDirectoryName, std::optional<common::Date> sourceParentModifiedTime,
                       std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist,
                       Completion<ItemPointer> completion) override;
    void isEnoughQuotaAvailableForUpload(std::uint64_t fileSize, std::uint64_t totalUploadingSize,
                                         Completion<void> completion) override;
};

} // namespace korvana::sync::testing
