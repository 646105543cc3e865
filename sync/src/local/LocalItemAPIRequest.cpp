/*
 * Wraps one local change that is to be carried out on the server as a value that can be sorted,
 * described and performed. Each static factory fixes the kind and fills just the members which
 * that kind needs. localItem() and perform() later switch on the kind and read those members,
 * relying on the factory to have set them. compare() orders requests by the item behind them, and
 * perform() passes the stored data and the completion handler to the communicator. A new kind
 * therefore needs a factory and a case in each switch on the kind.
 */
#include <KorvanaSync/local/LocalItemAPIRequest.h>

#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>

#include <utility>

namespace korvana::sync {

namespace {

// Sort rank for items on the same tree level: directories come before files, and unknown types go
// last. The return after the switch gives a value outside the listed ones the same rank as
// unknown.
int typeRank(ItemType type) noexcept
{
    switch (type) {
    case ItemType::directory: return 1;
    case ItemType::file: return 2;
    case ItemType::unknown: return 3;
    }
    return 3;
}

} // namespace

LocalItemAPIRequest LocalItemAPIRequest::uploadFile(std::shared_ptr<LocalFileContainer> container,
                                                    UploadPriority priority)
{
    LocalItemAPIRequest request(Kind::uploadFile);
    request.fileContainer_ = std::move(container);
    request.priority_ = priority;
    return request;
}

// The remote item must be given here, because perform() dereferences it for this kind. The hold is
// stored with the request and handed on in perform(), so it lives at least as long as the request
// does.
LocalItemAPIRequest LocalItemAPIRequest::moveItem(std::shared_ptr<LocalPersistableContainer> container,
                                                  RemoteItem remoteItem, URL oldURL, std::shared_ptr<ItemHold> hold)
{
    LocalItemAPIRequest request(Kind::moveItem);
    request.hold_ = std::move(hold);
    request.persistableContainer_ = std::move(container);
    request.remoteItem_ = std::move(remoteItem);
    request.oldURL_ = std::move(oldURL);
    return request;
}

LocalItemAPIRequest LocalItemAPIRequest::renameItem(std::shared_ptr<LocalPersistableContainer> container,
                                                    RemoteItem remoteItem, std::string oldName,
                                                    std::shared_ptr<ItemHold> hold)
{
    LocalItemAPIRequest request(Kind::renameItem);
    request.hold_ = std::move(hold);
    request.persistableContainer_ = std::move(container);
    request.remoteItem_ = std::move(remoteItem);
    request.oldName_ = std::move(oldName);
    return request;
}

LocalItemAPIRequest LocalItemAPIRequest::createDirectory(std::shared_ptr<LocalDirectoryContainer> container)
{
    LocalItemAPIRequest request(Kind::createDirectory);
    request.directoryContainer_ = std::move(container);
    return request;
}

LocalItemAPIRequest LocalItemAPIRequest::deleteRemoteItemWithLocalItem(LocalItem localItem)
{
    LocalItemAPIRequest request(Kind::deleteRemoteItemWithLocalItem);
    request.localItem_ = std::move(localItem);
    return request;
}

// The item comes from whichever container the kind uses. Only the delete kind has no container and
// carries its own copy, which is why its case breaks out to the dereference at the end.
const LocalItem& LocalItemAPIRequest::localItem() const
{
    switch (kind_) {
    case Kind::uploadFile: return fileContainer_->item();
    case Kind::moveItem:
    case Kind::renameItem: return persistableContainer_->item();
    case Kind::createDirectory: return directoryContainer_->item();
    case Kind::deleteRemoteItemWithLocalItem: break;
    }
    return *localItem_;
}

// The numbers are fixed by hand, so reordering the enumerators does not change them. compare()
// does not use them.
int LocalItemAPIRequest::caseIndex() const noexcept
{
    switch (kind_) {
    case Kind::uploadFile: return 2;
    case Kind::moveItem: return 3;
    case Kind::renameItem: return 4;
    case Kind::createDirectory: return 1;
    case Kind::deleteRemoteItemWithLocalItem: return 5;
    }
    return 0;
}

// Lower tree levels sort first, so a directory's request comes before those for items inside it. A
// file on level 1 precedes a directory on level 2, while on one level the directory precedes the
// file. The kind and the path play no part, so different requests can be equivalent, hence the
// weak ordering.
std::weak_ordering LocalItemAPIRequest::compare(const LocalItemAPIRequest& lhs, const LocalItemAPIRequest& rhs)
{
    const LocalItem& left = lhs.localItem();
    const LocalItem& right = rhs.localItem();
    if (left.treeLevel() != right.treeLevel()) {
        return left.treeLevel() < right.treeLevel() ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    const int leftRank = typeRank(left.type());
    const int rightRank = typeRank(right.type());
    if (leftRank != rightRank) {
        return leftRank < rightRank ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

// Being const, this leaves the request's own members in place; only the completion handler is
// moved, into the one call that the kind selects.
void LocalItemAPIRequest::perform(LocalChangesListenerAPICommunicator& apiCommunicator,
                                  Completion completionHandler) const
{
    switch (kind_) {
    case Kind::uploadFile:
        apiCommunicator.performFileUpload(fileContainer_, priority_, std::move(completionHandler));
        return;
    case Kind::moveItem:
        apiCommunicator.performMoveItem(persistableContainer_, *remoteItem_, oldURL_, std::move(completionHandler),
                                        hold_);
        return;
    case Kind::renameItem:
        apiCommunicator.performRenameItem(persistableContainer_, *remoteItem_, oldName_, std::move(completionHandler),
                                          hold_);
        return;
    case Kind::createDirectory:
        apiCommunicator.performAddDirectory(directoryContainer_, std::move(completionHandler));
        return;
    case Kind::deleteRemoteItemWithLocalItem:
        apiCommunicator.performDeleteRemoteItem(*localItem_, std::move(completionHandler));
        return;
    }
}

std::string LocalItemAPIRequest::description() const
{
    // Gives, for example, "renameItem(docs/a.txt)".
    return std::string(toString(kind_)) + "(" + localItem().rootRelativePath() + ")";
}

std::string_view toString(LocalItemAPIRequest::Kind kind) noexcept
{
    switch (kind) {
    case LocalItemAPIRequest::Kind::uploadFile: return "uploadFile";
    case LocalItemAPIRequest::Kind::moveItem: return "moveItem";
    case LocalItemAPIRequest::Kind::renameItem: return "renameItem";
    case LocalItemAPIRequest::Kind::createDirectory: return "createDirectory";
    case LocalItemAPIRequest::Kind::deleteRemoteItemWithLocalItem: return "deleteRemoteItemWithLocalItem";
    }
    return "unknown";
}

} // namespace korvana::sync
