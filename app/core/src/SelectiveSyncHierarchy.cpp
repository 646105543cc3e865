// The parts of the selective-sync store that bring its tree in line with a
// remote listing.

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/MainThread.h>

#include <cassert>

namespace korvana::app {

namespace {

platform::LogChannel& hierarchyLog()
{
    return AppLog::channel(AppLogChannel::selectiveSyncBrowser);
}

std::string describedNullable(const std::optional<std::string>& text)
{
    return text ? "Optional(\"" + *text + "\")" : std::string("nil");
}

} // namespace

std::expected<void, SelectiveSyncError> StoreController::deleteNode(std::string_view relativePath)
{
    assert(platform::isMainThread());
    const auto found = pathIndex_.find(std::string(relativePath));
    if (found == pathIndex_.end() || found->second.empty()) {
        return std::unexpected(SelectiveSyncError::unknownLocalNode);
    }
    deleteObject(registered_.at(found->second.front()));
    return {};
}

void StoreController::createNodeForPath(std::string_view path, std::optional<std::string> remoteIdentifier,
                                        const Pointer& parent, const std::function<void(Pointer)>& completion)
{
    assert(platform::isMainThread());
    auto& log = hierarchyLog();
    log.debug("Path: " + std::string(path));
    log.debug("Parent path: " + (parent ? describedNullable(parent->cachedRelativePath()) : std::string("nil")));
    log.debug(std::string("Parent context: ") + (parent && parent->store() != nullptr ? "store" : "nil"));
    if (path != rootPath && (!parent || (!parent->cachedRelativePath() && parent->store() == nullptr))) {
        log.error("Parent node missing for child with path: " + std::string(path));
        completion(nullptr);
        return;
    }
    auto node = insertNode();
    if (parent && !node->setParent(parent)) {
        // A parent of another store (or a forgotten one) cannot take the node.
        deleteObject(node);
        log.error("Parent node missing for child with path: " + std::string(path));
        completion(nullptr);
        return;
    }
    node->setRemoteIdentifier(std::move(remoteIdentifier));
    node->setCachedRelativePath(std::string(path));
    completion(node);
}

void StoreController::mergeDuplicatedNodes(const std::vector<Pointer>& nodes, std::string_view path)
{
    assert(platform::isMainThread());
    Pointer survivor;
    for (const auto& node : nodes) {
        if (node->syncState() != 0) {
            survivor = node;
            break;
        }
    }
    for (const auto& node : nodes) {
        if (!node->cachedRelativePath()) {
            continue;
        }
        if (*node->cachedRelativePath() != path) {
            // The same path in another normalisation: not a folder of ours.
            (void)deleteNode(*node->cachedRelativePath());
            continue;
        }
        const std::int16_t state = survivor ? survivor->syncState() : std::int16_t{0};
        node->setSyncState(state);
        node->setInitialSyncState(state);
        if (!survivor || survivor == node) {
            continue;
        }
        if (survivor->remoteIdentifier()) {
            node->setRemoteIdentifier(survivor->remoteIdentifier());
        }
        const auto children = survivor->children();
        for (const auto& child : children) {
            child->setParent(node);
        }
    }
}

} // namespace korvana::app
