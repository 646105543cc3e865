#pragma once

#include <KorvanaSync/core/SyncFacadeDependencies.h>
#include <KorvanaSync/core/SyncLocalItemAllowerDelegate.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvana::sync {
class SyncStatusDelegate;
}

namespace korvana::business {

/// The sync the application asks for. Fixed at creation; any thread.
class SyncFacadeConfiguration {
public:
    /// The application passes 500000000 bytes as the minimum free space.
    SyncFacadeConfiguration(std::string websocketBaseURL, std::filesystem::path rootDirectoryLocalURL,
                            std::weak_ptr<sync::SyncStatusDelegate> syncStatusDelegate, std::string conflictSuffix,
                            std::string chunkSizeURL, std::int64_t minimumFreeDiskSpace);

    const std::string& websocketBaseURL() const noexcept { return websocketBaseURL_; }
    const std::filesystem::path& rootDirectoryLocalURL() const noexcept { return rootDirectoryLocalURL_; }
    const std::string& conflictSuffix() const noexcept { return conflictSuffix_; }
    const std::string& chunkSizeURL() const noexcept { return chunkSizeURL_; }
    std::int64_t minimumFreeDiskSpace() const noexcept { return minimumFreeDiskSpace_; }
    /// Not kept alive by the configuration: null once the creator let it go.
    std::shared_ptr<sync::SyncStatusDelegate> syncStatusDelegate() const { return syncStatusDelegate_.lock(); }
    const std::weak_ptr<sync::SyncStatusDelegate>& weakSyncStatusDelegate() const noexcept
    {
        return syncStatusDelegate_;
    }

private:
    std::string websocketBaseURL_;
    std::filesystem::path rootDirectoryLocalURL_;
    std::string conflictSuffix_;
    std::string chunkSizeURL_;
    std::int64_t minimumFreeDiskSpace_;
    std::weak_ptr<sync::SyncStatusDelegate> syncStatusDelegate_;
};

/// The engine's dependencies for `configuration`, with the sync databases in
/// `databaseDirectoryURL` and as many concurrent uploads and downloads as the
/// REST client opens connections to one host (8).
sync::SyncFacadeDependencies makeKvSyncFacadeDependencies(const SyncFacadeConfiguration& configuration,
                                                          std::filesystem::path databaseDirectoryURL);

/// Keeps the account's encryption root directory out of the local sync
/// folder: an item is allowed unless its own name (the last path component)
/// is that directory's name.
class KvSyncLocalItemAllowerDelegate final : public sync::SyncLocalItemAllowerDelegate {
public:
    /// Tells whether a name is the encryption root directory's name; the
    /// crypto helper's test, copied.
    using EncryptionRootNameTest = std::function<bool(std::string_view name)>;

    /// The test of the crypto helper used while encryption is off: every name
    /// that begins with "D_KvTLRN_" and ends with ".c".
    static bool disabledEncryptionRootNameTest(std::string_view name);

    explicit KvSyncLocalItemAllowerDelegate(EncryptionRootNameTest isEncryptionRootDirectoryName);

    bool isItemAllowedOnLocalFileSystem(const std::filesystem::path& atURL) override;

private:
    EncryptionRootNameTest isEncryptionRootDirectoryName_;
};

} // namespace korvana::business
