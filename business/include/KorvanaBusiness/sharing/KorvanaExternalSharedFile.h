#pragma once

#include <KorvanaBusiness/sharing/KorvanaExternalSharedItem.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// A file inside a shared folder, as the listing of its folder made it. Its
/// thumbnail is the standard one, asked of "file/thumbnail" in the file's
/// scope and always in mode "cover".
class KorvanaExternalSharedFile final : public KorvanaExternalSharedItem, public InternalThumbnailProvider {
public:
    /// From a listing record of kind "file", made in `accessTokenScope` below
    /// `parent`: "id", "name" (percent-decoded), "mtime", "size", "readable",
    /// "writable" and "mime_type" are required, "path" is optional. None for
    /// an absent record or scope, another kind, or a record that cannot be
    /// read (logged).
    static std::shared_ptr<KorvanaExternalSharedFile> fromAPI(const nlohmann::json* record,
                                                              std::shared_ptr<KorvanaExternalSharedItem> parent,
                                                              const std::optional<BusinessTokenScope>& accessTokenScope,
                                                              const ItemContext& context);

    const char* typeName() const noexcept override { return "KorvanaExternalSharedFile"; }

    const std::string& mimeType() const noexcept { return mimeType_; }
    std::optional<ImageDetails> imageDetails() const;
    void setImageDetails(std::optional<ImageDetails> details);

    /// The standard thumbnail (cache first, then the server, stale cached
    /// bytes when the server fails); an empty file fails with `unsupported`
    /// without a request. Once, on the main queue.
    std::shared_ptr<common::Cancelable> thumbnail(ThumbnailSize size, ThumbnailResultCompletion completion) override;
    /// "file/thumbnail" with `parameters`, in the file's token scope.
    std::shared_ptr<common::Cancelable> fetchThumbnailFromBackend(
        const nlohmann::json& parameters, std::shared_ptr<platform::DispatchQueue> completionQueue,
        std::function<void(const platform::HttpProgress&)> progress, ThumbnailResultCompletion completion) override;

private:
    KorvanaExternalSharedFile(ItemIdentifier identifier, const std::string& name, std::optional<std::string> path,
                              KorvanaMetaData metaData, std::optional<BusinessTokenScope> accessTokenScope,
                              std::optional<ShareInfo> shareInfo,
                              std::shared_ptr<KorvanaExternalSharedItem> parentDirectory, std::string mimeType,
                              const ItemContext& context);

    const std::string mimeType_;
    std::unique_ptr<const ImageDetails> imageDetails_;
};

} // namespace korvana::business
