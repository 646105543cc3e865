/*
 * Answers each overridden operation with a failure, at once and on the caller's thread, so a test
 * of the change channel needs neither a server nor a wait. Every method follows one path: it
 * ignores its other arguments, calls the completion with an error before it returns, and yields a
 * null handle where a cancelable one is expected. The class holds no state, so the order and
 * number of calls make no difference. A derived class adds the answers its test is about.
 */
#pragma once

#include <KorvanaSync/remote/SyncAPICommunicator.h>

namespace korvana::sync::testing {

/// The host's communicator as the change channel sees it: a test overrides
/// the bearer token, the token refresh and the directory lookup; every other
/// operation fails with `SyncAPIError::unknown()`.
class ChannelOnlyCommunicator : public SyncAPICommunicator {
public:
    // The completion runs inside this call, so a caller must not hold a lock that its own
    // completion takes. This goes for every method below.
    void createDirectory(const std::string&, const std::string&, common::Date, common::Date, SyncItemExistBehavior,
                         Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    CancelablePointer uploadFile(const NewLocalItemUploadable&, SyncItemExistBehavior,
                                 Completion<ItemPointer> completion) override
    {
        // By the time the null handle is returned the completion has already run, so there is
        // nothing left to cancel.
        completion(std::unexpected(SyncAPIError::unknown()));
        return nullptr;
    }
    CancelablePointer uploadPartOfFile(const ExistingLocalItemPartialInfo&, Completion<void> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
        return nullptr;
    }
    void truncateFile(const std::string&, std::int64_t, common::Date, Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    CancelablePointer downloadFile(const std::string&, const std::filesystem::path&,
                                   std::function<void(const TransferProgress&)>, Completion<void> completion) override
    {
        // The progress function is dropped without a call and nothing is written at the target
        // path; the error is the only sign of the request.
        completion(std::unexpected(SyncAPIError::unknown()));
        return nullptr;
    }
    CancelablePointer downloadPartOfFile(const std::string&, const std::filesystem::path&, Range,
                                         Completion<std::vector<std::uint8_t>> completion) override
    {
        // The caller gets an error rather than an empty byte vector, so it can't take the answer
        // for a range without content.
        completion(std::unexpected(SyncAPIError::unknown()));
        return nullptr;
    }
    void renameFile(const std::string&, const std::string&, std::optional<common::Date>, SyncItemExistBehavior,
                    Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void renameDirectory(const std::string&, const std::string&, std::optional<common::Date>, SyncItemExistBehavior,
                         Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void contentOfDirectory(const std::string&, Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        // An error and an empty listing mean different things: with an empty list the caller could
        // conclude that the directory has no children.
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void fileHash(const std::string&, std::uint64_t, std::optional<Range>,
                  Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void itemMetadata(const SyncAPIItemIdentifier&, Completion<ItemWithHashPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void deleteItems(const std::vector<std::string>&, Completion<void> completion) override
    {
        // The list isn't looked at, so an empty one fails as well.
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void copyItems(const std::vector<std::string>&, const std::string&, SyncItemExistBehavior,
                   Completion<std::vector<ItemPointer>> completion) override
    {
        // One error stands for the whole list; there is no partial result.
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void updateModifiedTime(common::Date, const SyncAPIItemIdentifier&, Completion<void> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void moveFile(const std::string&, const std::string&, const std::string&, std::optional<common::Date>,
                  std::optional<common::Date>, SyncItemExistBehavior, Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void moveDirectory(const std::string&, const std::string&, const std::string&, std::optional<common::Date>,
                       std::optional<common::Date>, SyncItemExistBehavior, Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError::unknown()));
    }
    void isEnoughQuotaAvailableForUpload(std::uint64_t, std::uint64_t, Completion<void> completion) override
    {
        // The quota question fails too, whatever the two sizes are, while `FakeEngineCommunicator`
        // answers it with success.
        completion(std::unexpected(SyncAPIError::unknown()));
    }
};

} // namespace korvana::sync::testing
