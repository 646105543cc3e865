#pragma once

#include "SupportedItemKind.h"

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

/// Every entry below the sync root, all depths, hidden ones included, parents
/// before their content. Symbolic links are listed but never followed; a file
/// system mounted inside the root is left out with all it holds, and so is an
/// item whose name is not UTF-8 (it cannot be stored or sent). A directory
/// that cannot be listed, or an entry that vanishes meanwhile, is logged and
/// the walk goes on. None when the root itself cannot be listed. The paths are
/// kept as plain text: a path object holds its split components too, about
/// six times the memory on a folder of 100,000 files.
std::optional<std::vector<std::string>> listSyncFolder(const std::filesystem::path& rootDirectoryURL,
                                                                 platform::LogChannel& log);

/// An operation that lists the sync folder once and checks the list in
/// slices side by side on its own queue "parallelizeBrowsingOperationQueue"
/// (utility); cancelling it cancels the slices not started yet, and a slice
/// that runs is expected to check `isCancelled()` before each item.
class SyncFolderWalkOperation : public platform::Operation {
public:
    void cancel() override;

protected:
    SyncFolderWalkOperation(std::filesystem::path rootDirectoryURL, int maxConcurrentOperationCount, int chunkCount);

    /// Lists the folder and hands every slice to `browseSlice`, logging the
    /// start and the end on `log`; logs an error and checks nothing when the
    /// root cannot be listed.
    void walkSyncFolder(platform::LogChannel& log);
    virtual void browseSlice(const std::vector<std::string>& slice) = 0;

    const std::filesystem::path& rootDirectoryURL() const noexcept { return rootDirectoryURL_; }
    /// The sync root's file system, read when the walk starts.
    const std::optional<RootFileSystem>& rootFileSystem() const noexcept { return rootFileSystem_; }

private:
    const std::filesystem::path rootDirectoryURL_;
    const int chunkCount_;
    const std::shared_ptr<platform::OperationQueue> subOperationQueue_;
    std::optional<RootFileSystem> rootFileSystem_;
};

/// Cuts `urls` into at most `chunkCount` slices (see `chunked`) and hands
/// each to `browse` in an operation of `queue`, whose concurrency limit says
/// how many run side by side; returns once all have finished.
void browseSlices(std::vector<std::string> urls, int chunkCount, platform::OperationQueue& queue,
                  const std::function<void(const std::vector<std::string>&)>& browse);

} // namespace korvana::sync
