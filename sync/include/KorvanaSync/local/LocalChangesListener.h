#pragma once

#include <filesystem>

namespace korvana::sync {

/// The file-system events the host feeds to the engine, with paths below the
/// sync root. Every operation returns at once and may be called from any
/// thread (the host calls them from its serial event queue, in event order).
class LocalChangesListener {
public:
    using URL = std::filesystem::path;

    virtual ~LocalChangesListener() = default;

    virtual void fileAddedOrUpdated(const URL& at) = 0;
    virtual void fileMovedOrRenamed(const URL& oldURL, const URL& newURL) = 0;
    /// A file moved or renamed onto a path where another item stood.
    virtual void fileReplaced(const URL& oldURL, const URL& newURL) = 0;
    virtual void directoryAdded(const URL& at) = 0;
    virtual void directoryMovedOrRenamed(const URL& oldURL, const URL& newURL) = 0;
    virtual void directoryReplaced(const URL& oldURL, const URL& newURL) = 0;
    virtual void itemDeleted(const URL& at) = 0;
    virtual void itemPermissionChanged(const URL& at, bool isDirectory) = 0;
    /// Events were lost: the whole folder must be looked at again.
    virtual void mustScanFileSystem() = 0;

protected:
    LocalChangesListener() = default;
    LocalChangesListener(const LocalChangesListener&) = default;
    LocalChangesListener& operator=(const LocalChangesListener&) = default;
};

} // namespace korvana::sync
