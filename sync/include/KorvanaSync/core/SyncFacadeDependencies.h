#pragma once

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
    /// A PEM file of certificates trusted besides the system's, for the change
    /// channel and the chunk-size request; none in production.
    std::optional<std::filesystem::path> trustedCertificatesFile;
};

} // namespace korvana::sync
