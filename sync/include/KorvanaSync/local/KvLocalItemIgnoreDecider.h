#pragma once

#include <KorvanaSync/local/LocalItemIgnoreDecider.h>

#include <filesystem>
#include <memory>

namespace korvana::sync {

class PersistenceManager;
class SyncStatusDelegate;

/// The engine's ignore decider: the host's rule (`SyncStatusDelegate::
/// shouldIgnoreItem`), except that a stored local item is never ignored, and
/// extended to everything inside an ignored directory. Keeps no state; safe
/// from any thread (the database read runs on the caller's thread).
class KvLocalItemIgnoreDecider final : public LocalItemIgnoreDecider {
public:
    KvLocalItemIgnoreDecider(std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                             std::filesystem::path rootDirectoryURL,
                             std::shared_ptr<PersistenceManager> persistenceManager);

    /// Walks from the item up to and including the root (with `checkParents`):
    /// a stored item (with `checkLocalItem`) ends it with false, the host's
    /// rule with true. A URL without file-system identity is not ignored.
    bool shouldIgnoreItem(const std::filesystem::path& forURL, bool checkParents, bool checkLocalItem) override;
    bool shouldIgnoreUnstoredItem(const std::filesystem::path& forURL, const ItemIdentifier& folderIdentifier,
                                  bool& folderIsStored) override;

private:
    /// The walk of `shouldIgnoreItem` from `url`, normal already.
    bool isIgnoredFrom(std::filesystem::path url, bool checkParents, bool checkLocalItem);

    const std::filesystem::path rootDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
};

} // namespace korvana::sync
