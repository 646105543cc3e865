#pragma once

// One device: a sync folder, a database folder and a whole engine started the
// way the application starts it. Disk changes go through helpers that change
// the folder and then report to the engine's listener what a file-system
// watcher would report. Main thread only; waits pump the main run loop until
// a condition holds or a deadline passes.

#include "host/TestSyncHost.h"

#include <KorvanaSync/core/SyncFacadeImplementation.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvana::sync::testing {

/// A folder's content: relative paths ("a", "a/b.txt") of directories
/// (value nullopt) and files (their bytes).
using FolderTree = std::map<std::string, std::optional<std::string>>;

/// Pumps the main loop until the work queued so far on the main queue and
/// on the engine's shared queues has run.
void drainEngineQueues(std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// Describes where two trees differ (for messages); empty when they are equal.
std::string treeDifferences(const FolderTree& left, const std::string& leftName, const FolderTree& right,
                            const std::string& rightName);

class Device {
public:
    Device(std::string name, TestSyncHost host, std::string accountID);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /// Creates the engine and starts it in the application's order: set the
    /// subscription keeper as updater delegate, report the network as
    /// available, `setup()`, then listen for the keeper's subscriptions.
    common::Result<void, SyncResolverError> start();
    /// Tears the engine down and lets it go once its queued work has run out.
    void stop();
    /// A new engine on the same folder and database.
    common::Result<void, SyncResolverError> restart();
    bool isRunning() const { return engine_ != nullptr; }

    /// Pumps the main loop until the engine is synced, transfers nothing,
    /// queues no upload or download and has no local request waiting or in
    /// flight (the local-change work queued before included).
    bool quiet(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// The same test without waiting.
    bool isQuiet();
    /// What `quiet` still waits for (for messages).
    std::string busyReason();

    SyncFacadeImplementation& engine() { return *engine_; }
    const std::shared_ptr<SyncFacadeImplementation>& enginePointer() const { return engine_; }
    TestSyncHost& host() { return host_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& root() const { return host_.root; }
    std::filesystem::path url(const std::string& relativePath) const { return host_.root / relativePath; }

    // Disk changes, each followed by the watcher's report.
    /// Writes the file (creating it or replacing its bytes): `fileAddedOrUpdated`.
    void writeFile(const std::string& relativePath, const std::string& content);
    /// `directoryAdded` (parents are made too, and reported first).
    void makeDirectory(const std::string& relativePath);
    /// Removes a file or a whole directory: `itemDeleted`.
    void remove(const std::string& relativePath);
    /// Renames or moves a file or directory: the moved-or-renamed report of its kind.
    void move(const std::string& fromRelativePath, const std::string& toRelativePath);

    /// The folder as it is on disk; symbolic links are listed as files with
    /// the text "-> target".
    FolderTree tree() const;
    /// The file's bytes (none when it cannot be opened). A file unchanged on
    /// disk since an earlier read is not read again: waits check files on
    /// every turn of the main loop, and reading a large file each time would
    /// starve the engines that run on it.
    std::optional<std::string> read(const std::string& relativePath) const;

private:
    /// A file's bytes as last read, and the version on disk they are of
    /// (device, inode, size, modification and change times).
    struct ReadFile {
        std::array<std::int64_t, 7> version{};
        std::string content;
    };

    std::string name_;
    TestSyncHost host_;
    std::string accountID_;
    std::shared_ptr<SyncFacadeImplementation> engine_;
    mutable std::map<std::string, ReadFile> readFiles_;
};

} // namespace korvana::sync::testing
