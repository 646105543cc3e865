#pragma once

#include <KorvanaCommon/Server.h>

#include <memory>
#include <mutex>
#include <string>

namespace korvana::finder {

class BadgeSink;

/// Receives the sync folder's path pushed by the application.
class FinderSyncServerDelegate {
public:
    virtual ~FinderSyncServerDelegate();
    /// `path`: the absolute path of the sync folder.
    virtual void updateSyncDirectory(const std::string& path) = 0;

protected:
    FinderSyncServerDelegate() = default;
    FinderSyncServerDelegate(const FinderSyncServerDelegate&) = default;
    FinderSyncServerDelegate& operator=(const FinderSyncServerDelegate&) = default;
};

/// Serves the extension's own port and applies the application's pushes: a
/// badge ({"url", "itemStatusDescription"}) goes to the badge sink as is, a
/// sync folder ({"path"}) to the delegate. A path that is not absolute or
/// holds a ".." component is ignored, as is anything else; nothing is ever
/// replied.
class FinderSyncServer final : public common::Server {
public:
    /// The process's server, made on first use.
    static std::shared_ptr<FinderSyncServer> shared();

    FinderSyncServer() = default;

    /// Held weakly; a path for a delegate that has gone is dropped.
    void setDelegate(std::weak_ptr<FinderSyncServerDelegate> delegate);
    /// Where pushed badges go; none: they are dropped.
    void setBadgeSink(std::shared_ptr<BadgeSink> sink);

    std::shared_ptr<platform::LocalMessagePort> createMessagePortWithName(const std::string& name) override;
    /// Applies a push; always none.
    std::optional<platform::MessagePortData> handleMessageWithID(std::int32_t messageID,
                                                                 const platform::MessagePortData& data) override;

private:
    std::mutex mutex_;
    std::weak_ptr<FinderSyncServerDelegate> delegate_;
    std::shared_ptr<BadgeSink> sink_;
};

} // namespace korvana::finder
