#pragma once

#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <functional>
#include <memory>
#include <string>

namespace korvana::business {

class APIFacade;
class DirectoryManager;
class InternalConnectivityManager;
class KorvanaFileManager;
class KvUploadManager;
class UserManager;

/// Looks a sub-directory of `parent` up by its exact full name: the
/// directory, none when the parent has no such sub-directory, or the
/// listing's failure. Sets each request it sends on `cancelObject`.
using DirectoryFinder = std::function<void(
    const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
    const std::shared_ptr<CancelableWrapper>& cancelObject,
    std::function<void(common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError>)> completion)>;

/// What a creation works with, taken anew for every creation. Absent
/// services fail the step that needs them with `dependency`, except the
/// cache: without one nothing is invalidated or stored.
struct DirectoryCreationParts {
    /// The signed-in user: the key pair of a top-level encrypted directory
    /// and the upload folder of its key file.
    std::shared_ptr<UserManager> userManager;
    /// Uploads the key and overflow files of a new encrypted directory.
    std::shared_ptr<KvUploadManager> uploadManager;
    std::shared_ptr<APIFacade> apiFacade;
    /// Handed to the key files' upload package.
    std::shared_ptr<InternalConnectivityManager> connectivityManager;
    std::shared_ptr<KorvanaFileManager> fileManager;
    std::shared_ptr<ItemCache> cache;
    /// Fetches the parent again after a creation.
    std::shared_ptr<DirectoryManager> directoryManager;
    DirectoryFinder findByName;
    /// The account's view for the directories made from answers.
    ItemContext context;
};

/// Creates remote directories: a plain one with one request, an encrypted one
/// under its encrypted name followed by the hidden upload of its key file
/// (and, for a long name, its overflow file) into it. After a creation the
/// parent's cache records are dropped, then the parent, fetched again, and
/// the new directory are stored. Holds nothing between calls; every
/// completion runs exactly once.
class KvDirectoryCreator final : public DirectoryOperations {
public:
    explicit KvDirectoryCreator(std::function<DirectoryCreationParts()> parts);

    /// Refused before any request, in this order: a parent that is not
    /// writable (`apiError(forbidden)`), a name of nothing but spaces and
    /// tabs (`directoryNameEmpty`), a plain name that is not one path
    /// component: holding "/" or NUL, or "." or ".." (`unsupported`), an
    /// encrypted creation that would rename (`unavailableFeatureForEncryptedItem`),
    /// no key for an encrypted one (`cryptoError`). The name is sent as given.
    /// An encrypted directory counts as created only once its key files are
    /// stored; otherwise the new directory is removed again and the failure
    /// reported (`cancelled` for a cancelled upload).
    void create(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent, bool encrypted,
                ItemExistBehavior onExist, DirectoryCompletion completion) override;
    /// The parent's sub-directory of exactly that name, else a new one
    /// (encrypted when asked or when the parent is), created with on-exist
    /// `error`.
    void createIfNotExist(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent, bool encrypted,
                          const std::shared_ptr<CancelableWrapper>& cancelObject,
                          DirectoryCompletion completion) override;

    /// The request parameters of a creation of `name` in `parent`.
    static nlohmann::json creationParameters(const KorvanaDirectory& parent, const std::string& name,
                                             ItemExistBehavior onExist);

private:
    std::function<DirectoryCreationParts()> parts_;
};

} // namespace korvana::business
