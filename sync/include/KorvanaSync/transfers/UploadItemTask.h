#pragma once

#include <KorvanaSync/transfers/Uploader.h>

#include <memory>

namespace korvana::sync {

/// An upload task that carries one `UploadItem`: the members that describe
/// the uploaded item read its current local container.
class UploadItemTask : public UploadTask {
public:
    ItemIdentifier identifier() const override;
    std::int64_t itemSize() const override;
    std::string itemRootRelativePath() const override;

protected:
    explicit UploadItemTask(std::shared_ptr<UploadItem> uploadItem)
        : uploadItem_(std::move(uploadItem))
    {
    }

    const std::shared_ptr<UploadItem> uploadItem_;
};

} // namespace korvana::sync
