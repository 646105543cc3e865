/*
 * Decodes the messages that arrive on a local port and hands them on: a status goes to the badge
 * sink, a folder goes to the delegate once its path is accepted. Either receiver may be absent,
 * and its messages are then dropped. The mutex covers only the copying of the two pointers, so
 * both receivers are called unlocked.
 */
#include <KorvanaFinderExtension/FinderSyncServer.h>

#include <KorvanaFinderExtension/BadgeSink.h>

#include "SyncFolderPathCheck.h"

#include <KorvanaCommon/RootDirectory.h>
#include <KorvanaCommon/URLSyncStatus.h>

#include <filesystem>

namespace korvana::finder {

FinderSyncServerDelegate::~FinderSyncServerDelegate() = default;

bool isAcceptableSyncFolderPath(const std::string& path)
{
    if (path.empty() || path.front() != '/') {
        return false;
    }
    // Components are compared whole: "/home/a..b" passes, "/home/../etc" does not.
    for (const auto& component : std::filesystem::path(path)) {
        if (component == ".." || component == ".") {
            return false;
        }
    }
    return true;
}

std::shared_ptr<FinderSyncServer> FinderSyncServer::shared()
{
    static const std::shared_ptr<FinderSyncServer> server = std::make_shared<FinderSyncServer>();
    return server;
}

void FinderSyncServer::setDelegate(std::weak_ptr<FinderSyncServerDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void FinderSyncServer::setBadgeSink(std::shared_ptr<BadgeSink> sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

std::shared_ptr<platform::LocalMessagePort> FinderSyncServer::createMessagePortWithName(const std::string& name)
{
    return makeLocalPort(name);
}

std::optional<platform::MessagePortData> FinderSyncServer::handleMessageWithID(std::int32_t,
                                                                               const platform::MessagePortData& data)
{
    // The message number is ignored and the decoders are tried in turn, so data that decodes as a
    // status is not considered as a folder.
    if (auto status = common::URLSyncStatus::decode(data)) {
        std::shared_ptr<BadgeSink> sink;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (sink) {
            sink->setBadgeIdentifier(status->itemStatusDescription, status->url);
        }
        return std::nullopt;
    }
    if (auto root = common::RootDirectory::decode(data); root && isAcceptableSyncFolderPath(root->path)) {
        std::shared_ptr<FinderSyncServerDelegate> delegate;
        {
            std::lock_guard lock(mutex_);
            // The strong pointer keeps the delegate alive through the call below; it is null once
            // the owner has let go.
            delegate = delegate_.lock();
        }
        if (delegate) {
            delegate->updateSyncDirectory(root->path);
        }
    }
    return std::nullopt;
}

} // namespace korvana::finder
