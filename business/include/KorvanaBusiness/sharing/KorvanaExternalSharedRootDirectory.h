#pragma once

#include <KorvanaBusiness/sharing/KorvanaExternalSharedItem.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// The root of a folder somebody else shared by link with the user. Before
/// it lists anything it asks the server for the share's access token (with
/// the stored password of a protected share); the token becomes the root's
/// custom scope and, through the listing, the scope of every item below it.
/// A later fetch replaces the token in place, so every item of the share
/// sends the new one. The root is the token's source when a request finds
/// the token expired.
///
/// The scope is changed only on "BusinessProcessing", where the root's
/// listing and token work run.
class KorvanaExternalSharedRootDirectory final : public KorvanaExternalSharedItem,
                                                 public ExternalSharedRootItem,
                                                 public ShareTokenSource {
public:
    /// From an entry of the account's list of external shares of "type"
    /// "sharedir" (see `KorvanaExternalSharedItem::rootFields`): path "/",
    /// the share's identifier, the user's own scope until a token is
    /// fetched. None for any other entry.
    static std::shared_ptr<KorvanaExternalSharedRootDirectory> make(const nlohmann::json& share,
                                                                     const ItemContext& context);

    const char* typeName() const noexcept override { return "KorvanaExternalSharedRootDirectory"; }
    bool isShareRoot() const noexcept override { return true; }

    std::int64_t cacheWeightAsParent() const noexcept { return 0; }
    std::int64_t itemCount() const noexcept { return 0; }
    std::int64_t parentDirectoryCount() const noexcept { return 0; }
    DirectoryFlags flags() const noexcept { return {}; }

    /// The stored password of the share; none without share information.
    std::optional<std::string> password() const override;
    /// Stores (none: removes) the share's password; nothing without share
    /// information.
    void setPassword(std::optional<std::string> password);

    /// Asks the server for the share's token with the root's parameters and
    /// `password`. An answer with a text "access_token" replaces the token of
    /// the root's scope in place, or makes the root's scope custom with a new
    /// token object; the completion gets the token. Without valid share
    /// information: `invalidData` at once, no request. A forbidden answer
    /// clears the stored password and is `passwordNeeded`. The completion
    /// runs once, on "BusinessProcessing" once a request was sent.
    void fetchToken(std::optional<std::string> password, FetchCompletion completion) override;
    /// "KorvanaExternalSharedRootDirectory(share <identifier>)"; never the
    /// password or token.
    std::string description() const override;

    bool needsToAskPassword() const override;
    /// Fetches a token with `password` and stores the password when the
    /// server accepts it; `passwordNeeded` clears the stored one. Once, on the
    /// main queue.
    void verify(std::string password, ItemDoneCompletion completion) override;

    /// Lists the shared folder. Without a token yet (the user's own scope)
    /// and with valid share information, a protected share without a stored
    /// password fails with `passwordNeeded` before any request; otherwise the
    /// token is fetched first (its failure ends the listing). Then as
    /// `KorvanaExternalSharedDirectory::contents`, in the token's scope.
    std::shared_ptr<CancelableWrapper> contents(DirectoryListing::Options options,
                                                std::optional<DirectoryListing::SortOption> sortOption,
                                                ExternalSharedDirectoryInfoHandler dataHandler,
                                                ItemDoneCompletion completion);

private:
    KorvanaExternalSharedRootDirectory(RootFields fields, const ItemContext& context);
};

} // namespace korvana::business
