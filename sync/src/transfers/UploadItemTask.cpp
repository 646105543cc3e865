/*
 * Reads identifier, size and path from the upload item's current container at each call, so
 * replacing the container changes the answers; a missing size counts as 0.
 */
#include <KorvanaSync/transfers/UploadItemTask.h>

#include <KorvanaSync/persistence/LocalFileContainer.h>

namespace korvana::sync {

ItemIdentifier UploadItemTask::identifier() const
{
    return uploadItem_->localFileContainer()->item().identifier();
}

std::int64_t UploadItemTask::itemSize() const
{
    return uploadItem_->localFileContainer()->item().size().value_or(0);
}

std::string UploadItemTask::itemRootRelativePath() const
{
    return uploadItem_->localFileContainer()->item().rootRelativePath();
}

} // namespace korvana::sync
