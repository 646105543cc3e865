#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/ItemServices.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

class APIFacade;
class CancelableWrapper;
class KorvanaDirectory;
class KvCachingHelper;

/// Answers whether a name is taken in a directory, with the identifier of
/// the item that carries it: from the item cache, from the server's
/// metadata, or the cache first and then the server. Holds no state of its
/// own; cache answers and refusals complete on the caller's thread, server
/// answers on the business processing queue.
class ItemExistManager {
public:
    using Completion = std::function<void(common::Result<std::optional<ItemIdentifier>, BusinessError>)>;

    /// Either may be absent: no cache finds nothing; no API facade fails a
    /// server lookup with `dependency`.
    ItemExistManager(std::shared_ptr<const KvCachingHelper> cachingHelper, std::shared_ptr<APIFacade> apiFacade);

    /// `skipOption`: `cache` asks only the server; `cloud` only the cache;
    /// `none` the cache, then the server when the cache knows no item of
    /// that name (or fails). A cancelled `cancelObject` ends the lookup with
    /// `cancelled` before each source is asked and when the server answers;
    /// the server's request is installed in it. A 404 of the server means
    /// the name is free.
    void itemExists(const std::string& name, const std::shared_ptr<KorvanaDirectory>& relativeTo,
                    DirectoryListing::Options::SkipOption skipOption,
                    const std::shared_ptr<CancelableWrapper>& cancelObject, Completion completion) const;

private:
    void itemExistsInCache(const std::string& name, const KorvanaDirectory& relativeTo,
                           const std::shared_ptr<CancelableWrapper>& cancelObject, const Completion& completion) const;
    void itemExistsOnServer(const std::string& name, const KorvanaDirectory& relativeTo,
                            const std::shared_ptr<CancelableWrapper>& cancelObject, Completion completion) const;

    std::shared_ptr<const KvCachingHelper> cachingHelper_;
    std::shared_ptr<APIFacade> apiFacade_;
};

} // namespace korvana::business
