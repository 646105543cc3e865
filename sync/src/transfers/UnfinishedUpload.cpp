/*
 * Recognises server files with incomplete content by one fixed modification time, and keeps real
 * times off that value.
 */
#include <KorvanaSync/transfers/UnfinishedUpload.h>

#include <KorvanaSync/remote/SyncAPIItem.h>

#include <chrono>

namespace korvana::sync::unfinished_upload {

common::Date markTime()
{
    return common::Date(std::chrono::seconds(markSeconds));
}

bool isMarked(const SyncAPIItem& item)
{
    return item.type() == ItemType::file && common::secondsSince1970(item.modificationTime()) == markSeconds;
}

// A real time equal to the mark becomes one second earlier, so isMarked() does not match it.
common::Date finishedTime(common::Date modificationTime)
{
    return common::secondsSince1970(modificationTime) == markSeconds ? markTime() - std::chrono::seconds(1)
                                                                     : modificationTime;
}

} // namespace korvana::sync::unfinished_upload
