#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvana::sync {

/// What the host injects when it creates an engine.
struct SyncFacadeDependencies {
    /// The local sync root.
    std::filesystem::path rootSyncDirectoryURL;
    std::string websocketBaseURL;
    /// The folder that holds the sync databases.
    std::filesystem::path databaseDirectoryURL;
    /// The text conflict copies carry after the name ("-konflikt").
    std::string conflictSuffix;
    /// The address of the chunk-size policy document.
    std::string chunkSizeURL;
    /// Bytes the local disk keeps free; sync stops below it.
    std::int64_t minimumFreeDiskSpace = 0;
    int maxConcurrentUploadCount = 1;
    int maxConcurrentDownloadCount = 1;
    /// The wait before the change channel is tried again once it dropped or
    /// its connection or subscription was refused.
    std::chrono::milliseconds reconnectionDelay = std::chrono::seconds(10);
    /// How long a request to run the sync loop again is held back when it
    /// follows another (the loop's debouncer), so that a burst of changes
    /// makes one run.
    std::chrono::milliseconds syncLoopDelay = std::chrono::seconds(5);
    /// A PEM file of certificates trusted besides the system's, for the change
    /// channel and the chunk-size request; none in production.
    std::optional<std::filesystem::path> trustedCertificatesFile;
};

} // namespace korvana::sync
