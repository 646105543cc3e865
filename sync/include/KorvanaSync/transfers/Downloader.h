#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

namespace korvana::sync {

/// The engine's download queue as its callers see it.
class Downloader {
public:
    virtual ~Downloader() = default;

    /// Cancels the queued or running download of that remote item, if any.
    virtual void cancelDownload(const ItemIdentifier& remoteIdentifier) = 0;

protected:
    Downloader() = default;
    Downloader(const Downloader&) = default;
    Downloader& operator=(const Downloader&) = default;
};

} // namespace korvana::sync
