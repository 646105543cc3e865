#pragma once

#include <KorvanaBusiness/sharing/KorvanaExternalSharedItem.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// A single file somebody else shared by link with the user. It never holds
/// a token: its requests are sent in the user's own scope with the share's
/// identifier and the stored password. A password the server refuses is
/// removed from the settings store, and the file's cached thumbnails with it.
class KorvanaExternalSharedRootFile final : public KorvanaExternalSharedItem,
                                            public ExternalSharedRootItem,
                                            public InternalThumbnailProvider {
public:
    /// From an entry of the account's list of external shares that is not a
    /// "sharedir" (see `KorvanaExternalSharedItem::rootFields`): always
    /// readable and writable, path "/" and the decoded label, the share's
    /// identifier. None for a folder's entry or one that cannot be read.
    static std::shared_ptr<KorvanaExternalSharedRootFile> make(const nlohmann::json& share,
                                                               const ItemContext& context);

    const char* typeName() const noexcept override { return "KorvanaExternalSharedRootFile"; }
    bool isShareRoot() const noexcept override { return true; }
    /// Always empty: the list of external shares names no type.
    const std::string& mimeType() const noexcept { return mimeType_; }

    bool needsToAskPassword() const override;
    /// Asks for the share link's information with `password` and stores the
    /// password when the server accepts it; `passwordNeeded` clears the
    /// stored one and the cached thumbnails. Once, on the main queue.
    void verify(std::string password, ItemDoneCompletion completion) override;

    /// The standard thumbnail, through the share link; an empty file asks
    /// the server all the same. Once, on the main queue.
    std::shared_ptr<common::Cancelable> thumbnail(ThumbnailSize size, ThumbnailResultCompletion completion) override;
    /// "sharelink/thumbnail" in the user's own scope with `parameters`, the
    /// stored password added and "path" and "pid" removed. Without valid
    /// share information: `invalidData`; a protected share without a stored
    /// password: `passwordNeeded` after the cached thumbnails were dropped;
    /// both without a request (and no handle). An unauthorised answer clears
    /// the stored password and the cached thumbnails and is
    /// `passwordNeeded`. The completion runs once, on `completionQueue`.
    std::shared_ptr<common::Cancelable> fetchThumbnailFromBackend(
        const nlohmann::json& parameters, std::shared_ptr<platform::DispatchQueue> completionQueue,
        std::function<void(const platform::HttpProgress&)> progress, ThumbnailResultCompletion completion) override;

private:
    KorvanaExternalSharedRootFile(RootFields fields, const ItemContext& context);

    std::optional<std::string> password() const;
    void setPassword(std::optional<std::string> password) const;
    /// The share link's information ("sharelink/info") with `password`.
    void fetchShareLink(const std::string& identifier, const std::optional<std::string>& password,
                        std::function<void(common::Result<nlohmann::json, BusinessError>)> completion);
    /// Drops every cached thumbnail of the file: all sizes, both modes.
    void clearThumbnailCache() const;
    /// The answer handler of a request that sent the stored password: a
    /// refusal forgets the password and the cached thumbnails.
    template <class Value, class Completion>
    static auto askingAgainWhenRefused(std::weak_ptr<KorvanaExternalSharedRootFile> weak, Completion completion);

    const std::string mimeType_;
};

} // namespace korvana::business
