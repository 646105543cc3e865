#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/Identifier.h>

#include <functional>
#include <memory>
#include <vector>

namespace korvana::business {

class ItemCache;
class KorvanaDirectory;
class KorvanaFile;
struct DirectoryItemSibling;
struct ItemContext;

/// Fetches the server's current record of one directory or file known only
/// by its identifier, makes the item from it (crypto information fetched),
/// stores it in the item cache and hands it back. Holds no state of its own.
class KvItemRefetcher {
public:
    /// `cache` may be null (nothing is stored); `context` is asked on every
    /// answer for the account's view of the items made.
    KvItemRefetcher(std::shared_ptr<APIFacade> apiFacade, std::shared_ptr<ItemCache> cache,
                    std::function<ItemContext()> context);

    /// One metadata request ("pid", the directory fields) under `scope`; the
    /// directory is made under `parentDirectory` with the default token
    /// scope. The completion runs once: on the cache's completion queue after
    /// the item was stored (a storing failure is not reported), or on
    /// "BusinessProcessing" with the request's failure or an answer no
    /// directory can be made of (`unfulfilledRequirement`).
    CancelHandle refetchDirectoryFromServer(const ItemIdentifier& identifier, const BusinessTokenScope& scope,
                                            std::shared_ptr<KorvanaDirectory> parentDirectory,
                                            BusinessCompletion<std::shared_ptr<KorvanaDirectory>> completion) const;
    /// The same for a file (the file fields), made under `parentDirectory`
    /// with `siblings` for its companion files and `scope` as its token scope.
    CancelHandle refetchFileFromServer(const ItemIdentifier& identifier, std::vector<DirectoryItemSibling> siblings,
                                       const BusinessTokenScope& scope,
                                       std::shared_ptr<KorvanaDirectory> parentDirectory,
                                       BusinessCompletion<std::shared_ptr<KorvanaFile>> completion) const;

private:
    std::shared_ptr<APIFacade> apiFacade_;
    std::shared_ptr<ItemCache> cache_;
    std::function<ItemContext()> context_;
};

} // namespace korvana::business
