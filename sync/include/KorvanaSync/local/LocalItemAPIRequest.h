#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/RemoteItem.h>
#include <KorvanaSync/transfers/UploadPriority.h>

#include <KorvanaCommon/Result.h>

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::sync {

class ItemHold;
class LocalChangesListenerAPICommunicator;
class LocalDirectoryContainer;
class LocalFileContainer;
class LocalPersistableContainer;

/// One remote operation that a local change calls for, with the local item it
/// concerns. Two requests are equal when they have the same case and their
/// local items the same identifier; everything else they carry is ignored.
///
/// The containers are shared: the request sees their state when it runs. The
/// request itself is immutable.
class LocalItemAPIRequest {
public:
    using URL = std::filesystem::path;
    using Completion = std::function<void(common::Result<void, SyncResolverError>)>;

    enum class Kind { uploadFile, moveItem, renameItem, createDirectory, deleteRemoteItemWithLocalItem };

    static LocalItemAPIRequest uploadFile(std::shared_ptr<LocalFileContainer> container, UploadPriority priority);
    /// A move or rename with a `hold` on the item takes the hold over when
    /// it is sent (see `ItemHold`).
    static LocalItemAPIRequest moveItem(std::shared_ptr<LocalPersistableContainer> container, RemoteItem remoteItem,
                                        URL oldURL, std::shared_ptr<ItemHold> hold = nullptr);
    static LocalItemAPIRequest renameItem(std::shared_ptr<LocalPersistableContainer> container, RemoteItem remoteItem,
                                          std::string oldName, std::shared_ptr<ItemHold> hold = nullptr);
    static LocalItemAPIRequest createDirectory(std::shared_ptr<LocalDirectoryContainer> container);
    static LocalItemAPIRequest deleteRemoteItemWithLocalItem(LocalItem localItem);

    Kind kind() const noexcept { return kind_; }
    /// The local item of the request: the container's item, or the item itself.
    const LocalItem& localItem() const;

    /// The container of `uploadFile`, else null.
    const std::shared_ptr<LocalFileContainer>& fileContainer() const noexcept { return fileContainer_; }
    /// The container of `createDirectory`, else null.
    const std::shared_ptr<LocalDirectoryContainer>& directoryContainer() const noexcept { return directoryContainer_; }
    /// The container of `moveItem` and `renameItem`, else null.
    const std::shared_ptr<LocalPersistableContainer>& persistableContainer() const noexcept
    {
        return persistableContainer_;
    }
    const std::optional<RemoteItem>& remoteItem() const noexcept { return remoteItem_; }
    const URL& oldURL() const noexcept { return oldURL_; }
    const std::string& oldName() const noexcept { return oldName_; }
    UploadPriority priority() const noexcept { return priority_; }

    /// Runs the request with the communicator; the completion gets the result.
    void perform(LocalChangesListenerAPICommunicator& apiCommunicator, Completion completionHandler) const;

    /// Lower tree level first; at one level directories, then files, then
    /// unknown items; otherwise equivalent.
    static std::weak_ordering compare(const LocalItemAPIRequest& lhs, const LocalItemAPIRequest& rhs);

    /// The case index (upload 2, move 3, rename 4, create 1, delete 5).
    int caseIndex() const noexcept;

    friend bool operator==(const LocalItemAPIRequest& lhs, const LocalItemAPIRequest& rhs)
    {
        return lhs.kind_ == rhs.kind_ && lhs.localItem().identifier() == rhs.localItem().identifier();
    }

    /// "uploadFile(/a/b.txt)" and so on, for log lines.
    std::string description() const;

private:
    explicit LocalItemAPIRequest(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    std::shared_ptr<LocalFileContainer> fileContainer_;
    std::shared_ptr<LocalDirectoryContainer> directoryContainer_;
    std::shared_ptr<LocalPersistableContainer> persistableContainer_;
    std::optional<LocalItem> localItem_;
    std::optional<RemoteItem> remoteItem_;
    URL oldURL_;
    std::string oldName_;
    UploadPriority priority_ = UploadPriority::normal;
    std::shared_ptr<ItemHold> hold_;
};

std::string_view toString(LocalItemAPIRequest::Kind kind) noexcept;

} // namespace korvana::sync

template <>
struct std::hash<korvana::sync::LocalItemAPIRequest> {
    std::size_t operator()(const korvana::sync::LocalItemAPIRequest& request) const noexcept
    {
        return std::hash<int>{}(request.caseIndex()) * 31 +
               std::hash<std::string>{}(request.localItem().identifier().string());
    }
};
