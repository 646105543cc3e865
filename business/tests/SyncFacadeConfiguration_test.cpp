/*
 * Checks what a sync configuration turns into before syncing starts, and which local names the
 * sync folder may hold. The first test builds the dependencies from a configuration and compares
 * them field by field. The second runs two filters with different name tests over the same paths,
 * which separates the rule about path positions from the name being looked for.
 */
#include <KorvanaBusiness/SyncFacadeConfiguration.h>

#include <KorvanaSync/core/SyncStatusDelegate.h>

#include <gtest/gtest.h>

namespace korvana::business {
namespace {

TEST(SyncFacadeConfiguration, DependenciesCarryTheConfigurationAndTheConnectionLimit)
{
    const SyncFacadeConfiguration configuration("wss://host/2.1", "/home/u/Korvana", {}, "-konflikt",
                                                "https://host/chunks", 500000000);
    const auto dependencies = makeKvSyncFacadeDependencies(configuration, "/data/sync");
    EXPECT_EQ(dependencies.rootSyncDirectoryURL, "/home/u/Korvana");
    EXPECT_EQ(dependencies.websocketBaseURL, "wss://host/2.1");
    EXPECT_EQ(dependencies.databaseDirectoryURL, "/data/sync");
    EXPECT_EQ(dependencies.conflictSuffix, "-konflikt");
    EXPECT_EQ(dependencies.chunkSizeURL, "https://host/chunks");
    EXPECT_EQ(dependencies.minimumFreeDiskSpace, 500000000);
    // Neither limit is passed in above; both come from `makeKvSyncFacadeDependencies`.
    EXPECT_EQ(dependencies.maxConcurrentUploadCount, 8);
    EXPECT_EQ(dependencies.maxConcurrentDownloadCount, 8);
    EXPECT_EQ(configuration.syncStatusDelegate(), nullptr) << "the configuration keeps no delegate alive";
}

TEST(SyncFacadeConfiguration, OnlyTheEncryptionRootIsKeptOutOfTheSyncFolder)
{
    KvSyncLocalItemAllowerDelegate disabled(&KvSyncLocalItemAllowerDelegate::disabledEncryptionRootNameTest);
    KvSyncLocalItemAllowerDelegate enabled([](std::string_view name) { return name == "Vault"; });
    struct Case {
        const char* path;
        bool allowedWhileDisabled;
        bool allowedWithVault;
    };
    // The name test sees the last path component, with a trailing slash ignored. That is why
    // "/root/a/Vault/" is refused while "/root/Vault/a.txt" is allowed. The names ending in ".cc"
    // and starting with "x_" show that a partial match is not enough.
    const std::vector<Case> cases = {
        {"/root/D_KvTLRN_x.c", false, true},
        {"/root/deep/down/D_KvTLRN_x.c/", false, true},
        {"/root/D_KvTLRN_x.c/inside.txt", true, true},
        {"/root/D_KvTLRN_x.cc", true, true},
        {"/root/x_D_KvTLRN_.c", true, true},
        {"/root/Vault", true, false},
        {"/root/a/Vault/", true, false},
        {"/root/Vault/a.txt", true, true},
        {"/root/plain.txt", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(disabled.isItemAllowedOnLocalFileSystem(c.path), c.allowedWhileDisabled);
        EXPECT_EQ(enabled.isItemAllowedOnLocalFileSystem(c.path), c.allowedWithVault);
    }
}

} // namespace
} // namespace korvana::business
