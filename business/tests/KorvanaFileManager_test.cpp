// The business layer's folders on temporary roots: the roots of a
// configuration, the layout and the order it is created in, what a reset
// removes and keeps, the per-account locations (hostile account identifiers
// refused), the move of an older layout, and that nothing outside the roots
// is ever removed.

#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/UserManager.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace korvana::business {
namespace {

namespace fs = std::filesystem;
using platform::testing::readFile;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;

// A User cut down to its account identifier: name() and accountId() return the same string, and
// the other answers are empty, null or false. That is enough here because the per-account folders
// are named after the identifier alone.
struct NamedUser final : User {
    explicit NamedUser(std::string id) : id_(std::move(id)) {}
    std::optional<Features> features() const override { return std::nullopt; }
    const std::string& name() const override { return id_; }
    const std::string& accountId() const override { return id_; }
    const std::optional<std::string>& mailAddress() const override { return mail_; }
    UserRoles roles() const override { return {}; }
    std::shared_ptr<CryptoKey> cryptoKey() const override { return nullptr; }
    std::shared_ptr<KorvanaDirectory> homeDirectory() const override { return nullptr; }
    std::shared_ptr<KorvanaDirectory> rootDirectory() const override { return nullptr; }
    // The completion is dropped without being run and the handle is null, so code that waits for a
    // quota from this user would wait without end.
    CancelHandle quota(BusinessCompletion<Quota>) override { return nullptr; }
    bool importCryptoUserKey(const std::string&, const std::string&) override { return false; }
    common::Result<void, BusinessError> generateCryptoUserKey(const std::string&) override { return {}; }
    void deleteCryptoUserKey() override {}
    std::string id_;
    // Stays empty; it exists because mailAddress() returns a reference and needs an object that
    // lives as long as the user.
    std::optional<std::string> mail_;
};

// Returns the permission bits of the path itself. lstat does not follow a link, so the mode of a
// link's target cannot pass for the folder's own, and a path that cannot be read gives 0, which
// fails every comparison with 0700.
unsigned folderMode(const fs::path& path)
{
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

/// Writes the file, creating the folders above it.
void plant(const fs::path& path, std::string_view content)
{
    // Folders that exist already are no error, so several files can be planted below one root.
    fs::create_directories(path.parent_path());
    writeFile(path, content);
}

/// Every entry below `root`, relative, sorted.
std::vector<std::string> entriesBelow(const fs::path& root)
{
    std::vector<std::string> entries;
    // The iterator does not descend into links to folders by default, so a planted link is listed
    // as one entry and its target's content stays out of the list.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(entry.path().lexically_relative(root).string());
    }
    // Directory iteration has no defined order; sorting makes two lists comparable. The order is
    // by byte, which is why "SyncData" comes before "bfwAutoUpload" in the expected lists.
    std::ranges::sort(entries);
    return entries;
}

/// Temporary user folders: data, caches, the group's container, and what an
/// older layout left (documents, caches).
struct FileManagerRoots {
    // Declared first because the paths below are built from it. Apart from this folder nothing is
    // created here, so a path that exists later was made by the manager or planted by the test.
    TemporaryFolder folder;
    fs::path data = folder.path() / "data" / "org.korvana.test";
    fs::path caches = folder.path() / "cache" / "org.korvana.test";
    fs::path shared = folder.path() / "group";
    fs::path documents = folder.path() / "legacy" / "Documents";
    fs::path oldCaches = folder.path() / "legacy" / "Caches";

    // Without an argument the older roots are empty paths and no move takes place; the tests of
    // the move pass legacy().
    common::Result<std::shared_ptr<KorvanaFileManager>, BusinessError> make(
        KorvanaFileManager::LegacyRoots legacy = {}) const
    {
        return KorvanaFileManager::make(data, caches, shared, std::move(legacy));
    }
    KorvanaFileManager::LegacyRoots legacy() const { return {documents, oldCaches}; }
};

TEST(KorvanaFileManager, RootsAreTheUsersFoldersNamedAfterTheApplication)
{
    TemporaryFolder folder;
    const auto base = folder.path();
    struct Case {
        std::optional<std::string> bundle;
        AppType app;
        // A flag that is false leaves the matching directory of the configuration as an empty
        // path, which the manager has to report as that directory's own error.
        bool withData, withCaches, withContainer;
        std::optional<BusinessError> error;
        std::string name;
    };
    // Without a bundle identifier the folder takes the application's name, "korvana" or "quessa".
    // Each absent base directory has its own message, and a name holding a path separator is
    // refused although every base directory is there.
    for (const auto& c : std::vector<Case>{
             {"org.korvana.test", AppType::korvana, true, true, true, std::nullopt, "org.korvana.test"},
             {std::nullopt, AppType::korvana, true, true, true, std::nullopt, "korvana"},
             {std::nullopt, AppType::quessa, true, true, true, std::nullopt, "quessa"},
             {std::nullopt, AppType::korvana, false, true, true,
              BusinessError::unfulfilledRequirement(".documentsDirectory is nil"), ""},
             {std::nullopt, AppType::korvana, true, false, true,
              BusinessError::unfulfilledRequirement(".cachesDirectory is nil"), ""},
             {std::nullopt, AppType::korvana, true, true, false,
              BusinessError::unfulfilledRequirement("Not able to access container for group.x"), ""},
             {"../escaped", AppType::korvana, true, true, true,
              BusinessError::unfulfilledRequirement("The data folder's name is not one path component"), ""},
         }) {
        KvFacadeConfiguration configuration;
        configuration.appConfiguration.app = c.app;
        configuration.appBundleIdentifier = c.bundle;
        configuration.userDefaultsGroup = "group.x";
        // An empty path stands for a directory the platform could not provide.
        configuration.userDataDirectory = c.withData ? base / "data" : fs::path();
        configuration.userCachesDirectory = c.withCaches ? base / "cache" : fs::path();
        configuration.containerDirectory = c.withContainer ? base / "group.x" : fs::path();
        const auto manager = KorvanaFileManager::make(configuration);
        if (c.error) {
            ASSERT_FALSE(manager) << c.name;
            EXPECT_EQ(manager.error(), *c.error);
            // A refused configuration has no manager to look at, so the checks of the paths are
            // skipped.
            continue;
        }
        ASSERT_TRUE(manager) << manager.error().description();
        EXPECT_EQ((*manager)->cachePermanentBaseDirectory(), base / "data" / c.name);
        EXPECT_EQ((*manager)->cacheLossybaseDirectory(), base / "cache" / c.name);
        // The container is used directly: unlike the data and cache roots it gets no level named
        // after the application.
        EXPECT_EQ((*manager)->sharedUploadStatusDirectory(), base / "group.x" / "bfwSharedUploadStatus");
        EXPECT_EQ(folderMode(base / "data" / c.name), 0700U);
    }
    // "../escaped" appended to base/data or base/cache would lead to base/escaped. Its absence
    // shows that the name is refused before a folder is made from it.
    EXPECT_FALSE(fs::exists(base / "escaped"));
}

TEST(KorvanaFileManager, TheLayoutIsCreatedPrivateInItsOrderAndStopsAtTheFirstFailure)
{
    {
        FileManagerRoots roots;
        const auto manager = roots.make();
        ASSERT_TRUE(manager) << manager.error().description();
        EXPECT_EQ(entriesBelow(roots.data), (std::vector<std::string>{"OfflineData", "SyncData", "bfwAutoUpload",
                                                                      "bfwBackup", "bfwFileDownload", "bfwFileUpload",
                                                                      "bfwSearch"}))
            << "account folders, batches included, are made on demand";
        EXPECT_EQ(entriesBelow(roots.caches), (std::vector<std::string>{"bfwChunks", "bfwFileDownload"}));
        EXPECT_EQ(entriesBelow(roots.shared),
                  (std::vector<std::string>{"bfwSharedDownloadStatus", "bfwSharedUploadStatus"}));
        // The roots have to be private as well as the folders in them, so both levels are checked.
        for (const auto& root : {roots.data, roots.caches, roots.shared}) {
            EXPECT_EQ(folderMode(root), 0700U) << root;
            for (const auto& entry : fs::directory_iterator(root)) {
                EXPECT_EQ(folderMode(entry.path()), 0700U) << entry.path();
            }
        }
        EXPECT_EQ((*manager)->recentSearchPatternFile(), roots.data / "bfwSearch" / "recentPatterns.txt");
        EXPECT_EQ((*manager)->backupLastPreviewFile(), roots.data / "bfwBackup" / "preview.json");
        EXPECT_EQ((*manager)->temporaryFileDownloadDirectory(), roots.caches / "bfwFileDownload");
        EXPECT_EQ((*manager)->chunkDownloadTemporaryDirectory(), roots.caches / "bfwChunks");
    }

    // A file where a folder belongs fails the construction: the folders
    // before it in the order exist, those after it do not.
    struct Case {
        // These three paths start with a word for the root, "data", "caches" or "shared", which
        // the lambda below turns into the real folder.
        std::string blocked;
        std::string madeBefore;
        std::string notMadeAfter;
    };
    // Together the cases pin the order across the roots. The first one, for example, says that
    // data/OfflineData is made before caches/bfwChunks and data/bfwFileDownload after it.
    for (const auto& c : std::vector<Case>{{"caches/bfwChunks", "data/OfflineData", "data/bfwFileDownload"},
                                           {"data/bfwFileUpload", "caches/bfwFileDownload", "data/bfwAutoUpload"},
                                           {"data/bfwSearch", "data/bfwAutoUpload", "data/SyncData"},
                                           {"shared/bfwSharedDownloadStatus", "data/bfwBackup",
                                            "shared/bfwSharedUploadStatus"}}) {
        FileManagerRoots roots;
        // Splits at the first slash: "caches/bfwChunks" becomes the caches root followed by
        // "bfwChunks". A first word other than "data" and "caches" means the shared root.
        const auto resolve = [&roots](const std::string& path) {
            const auto slash = path.find('/');
            const auto root = path.substr(0, slash);
            return (root == "data" ? roots.data : root == "caches" ? roots.caches : roots.shared) /
                   path.substr(slash + 1);
        };
        // Makes only the root that holds the blocking file, so a folder found afterwards was
        // created by the construction under test.
        fs::create_directories(resolve(c.blocked).parent_path());
        writeFile(resolve(c.blocked), "in the way");
        EXPECT_FALSE(roots.make()) << c.blocked;
        EXPECT_TRUE(fs::is_directory(resolve(c.madeBefore))) << c.blocked;
        EXPECT_FALSE(fs::exists(resolve(c.notMadeAfter))) << c.blocked;
    }
}

TEST(KorvanaFileManager, AResetRemovesOnlyTheTransientDataAndKeepsUploadsAndTheSyncDatabase)
{
    TemporaryFolder folder;
    const auto configuration = KvFacadeConfiguration::make({}, std::nullopt, "group.x", nullptr, std::nullopt, 0, "a",
                                                           folder.path() / "container");
    const auto manager = KorvanaFileManager::make(configuration);
    ASSERT_TRUE(manager) << manager.error().description();
    auto& files = **manager;

    // Asking for the location creates alice's folder, so the queue file can be written into it at
    // once.
    const auto uploads = files.fileUploadDirectoryURL(NamedUser("alice"));
    ASSERT_TRUE(uploads);
    writeFile(*uploads / "upload.queue", "queued");
    writeFile(files.syncDatabaseDirectory() / "sync.db", "synced");
    writeFile(files.recentSearchPatternFile(), "a\n");
    writeFile(files.backupLastPreviewFile(), "{}");

    files.reset();
    EXPECT_EQ(readFile(*uploads / "upload.queue"), "queued");
    EXPECT_EQ(readFile(files.syncDatabaseDirectory() / "sync.db"), "synced");
    EXPECT_FALSE(fs::exists(files.recentSearchPatternFile()));
    EXPECT_FALSE(fs::exists(files.backupLastPreviewFile()));
    // The two files are gone but their folders are there, so the next write needs no folder made
    // first.
    EXPECT_TRUE(fs::is_directory(files.recentSearchPatternFile().parent_path()));
    EXPECT_TRUE(fs::is_directory(files.backupLastPreviewFile().parent_path()));
}

TEST(KorvanaFileManager, NothingOutsideTheRootsIsRemovedAndRemovedFoldersComeBack)
{
    FileManagerRoots roots;
    // The witness folder lies beside the roots in the same temporary folder; keep.txt shows
    // whether a removal went through one of the links.
    const auto outside = roots.folder.path() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "keep.txt", "mine");
    const auto manager = roots.make();
    ASSERT_TRUE(manager);
    auto& files = **manager;

    // Links planted in and as the folders a reset empties: the links go,
    // what they point to stays.
    fs::create_directory_symlink(outside, files.offlineFileCacheDirectory() / "link");
    // Removes a folder only when it is empty, as it is right after the construction, and frees the
    // name for the link.
    fs::remove(roots.data / "bfwBackup");
    fs::create_directory_symlink(outside, roots.data / "bfwBackup");
    writeFile(files.temporaryFileDownloadDirectory() / "download.part", "x");
    writeFile(files.chunkDownloadTemporaryDirectory() / "chunk", "c");
    writeFile(files.sharedUploadStatusDirectory() / "status", "s");
    files.reset();
    EXPECT_EQ(readFile(outside / "keep.txt"), "mine");
    EXPECT_TRUE(fs::is_empty(files.offlineFileCacheDirectory()));
    // symlink_status looks at the entry itself. A plain is_directory would follow a link that was
    // left behind and pass.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(roots.data / "bfwBackup"))) << "a folder again, not the link";
    EXPECT_TRUE(fs::is_empty(files.temporaryFileDownloadDirectory()));
    // Chunks and the shared upload status outlive a reset, while the temporary download next to
    // them is emptied.
    EXPECT_EQ(readFile(files.chunkDownloadTemporaryDirectory() / "chunk"), "c");
    EXPECT_EQ(readFile(files.sharedUploadStatusDirectory() / "status"), "s");

    // Emptying the temporary downloads keeps everything else; a removed
    // temporary folder is made again when asked for.
    writeFile(files.temporaryFileDownloadDirectory() / "download.part", "x");
    writeFile(files.offlineFileCacheDirectory() / "offline.bin", "o");
    files.clearTemporaryDirectory();
    EXPECT_TRUE(fs::is_empty(files.temporaryFileDownloadDirectory()));
    EXPECT_EQ(readFile(files.offlineFileCacheDirectory() / "offline.bin"), "o");
    // Takes away the caches root too, so the two calls below have to make both levels again.
    fs::remove_all(roots.caches);
    EXPECT_TRUE(fs::is_directory(files.temporaryFileDownloadDirectory()));
    EXPECT_TRUE(fs::is_directory(files.chunkDownloadTemporaryDirectory()));

    // Removing what is not there succeeds; removing a link keeps its target.
    EXPECT_TRUE(files.removeItem(files.recentSearchPatternFile()));
    fs::create_directory_symlink(outside, roots.data / "bfwSearch" / "link");
    EXPECT_TRUE(files.removeItem(roots.data / "bfwSearch" / "link"));
    EXPECT_EQ(readFile(outside / "keep.txt"), "mine");
}

TEST(KorvanaFileManager, AccountLocationsTakeOnlyOnePlainPathComponent)
{
    FileManagerRoots roots;
    const auto outside = roots.folder.path() / "outside";
    fs::create_directories(outside);
    const auto manager = roots.make();
    ASSERT_TRUE(manager);
    const auto& files = **manager;
    // Names that look odd but are one plain component: "..a" merely starts with dots, and the last
    // is a single letter of two UTF-8 bytes.
    for (const std::string account : {"alice", "a b", "..a", "\xc3\xbc"}) {
        const auto uploads = files.fileUploadDirectoryURL(NamedUser(account));
        ASSERT_TRUE(uploads) << account;
        EXPECT_EQ(*uploads, roots.data / "bfwFileUpload" / account);
        EXPECT_EQ(folderMode(*uploads), 0700U);
        const auto queue = files.fileDownloadQueueURL(NamedUser(account));
        ASSERT_TRUE(queue);
        EXPECT_EQ(*queue, roots.data / "bfwFileDownload" / account / "download.queue");
        EXPECT_TRUE(fs::is_directory(queue->parent_path()));
        EXPECT_FALSE(fs::exists(*queue)) << "the file is the download queue's to write";
        const auto batches = files.offlineManagerBatchesURL(NamedUser(account));
        ASSERT_TRUE(batches);
        // This folder is not part of the layout made at construction; the call creates it with the
        // same private mode.
        EXPECT_EQ(*batches, roots.data / "bfwOfflineManagerBatches" / account / "batches.json");
        EXPECT_EQ(folderMode(batches->parent_path()), 0700U);
    }
    // Planted before the snapshot below, so the link belongs to the state that the refusals must
    // leave unchanged.
    fs::create_directory_symlink(outside, roots.data / "bfwFileUpload" / "mallory");
    const auto before = entriesBelow(roots.folder.path());

    // Refused identifiers leave every folder as it was.
    for (const auto& hostile : std::vector<std::string>{"", ".", "..", "a/b", "../x", "/abs", std::string("a\0b", 3),
                                                        std::string(300, 'a')}) {
        // The identifier with a NUL is built with its length, as the literal would otherwise end
        // after "a" and be a valid name. The one of 300 letters is longer than the 255 bytes
        // common file systems allow for a name.
        EXPECT_FALSE(files.fileUploadDirectoryURL(NamedUser(hostile))) << hostile;
        EXPECT_FALSE(files.fileDownloadQueueURL(NamedUser(hostile))) << hostile;
        EXPECT_FALSE(files.offlineManagerBatchesURL(NamedUser(hostile))) << hostile;
    }
    EXPECT_FALSE(files.fileUploadDirectoryURL(NamedUser("mallory"))) << "a link is no account folder";
    EXPECT_EQ(entriesBelow(roots.folder.path()), before);
}

TEST(KorvanaFileManager, TheOlderLayoutMovesPairByPairAndAFailedPairHoldsNoOtherBack)
{
    FileManagerRoots roots;
    plant(roots.documents / "OfflineData" / "old.bin", "old");
    plant(roots.documents / "bfwSearch" / "recentPatterns.txt", "a\n");
    plant(roots.documents / "bfwFileUpload" / "alice" / "upload.queue", "queued");
    // A plain file at the top of the older root moves as well, not only folders.
    plant(roots.documents / "kvcaching.db", "db");
    plant(roots.oldCaches / "fileCache" / "blob", "b");
    // The new "OfflineData" exists already: that move fails and nothing is
    // replaced.
    plant(roots.data / "OfflineData" / "new.bin", "new");

    // The second start finds the moved pairs gone from the older roots and the blocked one still
    // blocked, and has to end in the same state without an error.
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(roots.make(roots.legacy())) << "start " << start;
        EXPECT_EQ(readFile(roots.data / "OfflineData" / "new.bin"), "new");
        // A blocked folder is not merged either: the old file does not appear beside the new one.
        EXPECT_FALSE(fs::exists(roots.data / "OfflineData" / "old.bin"));
        EXPECT_EQ(readFile(roots.documents / "OfflineData" / "old.bin"), "old") << "left for a later start";
        EXPECT_EQ(readFile(roots.data / "bfwSearch" / "recentPatterns.txt"), "a\n");
        EXPECT_EQ(readFile(roots.data / "bfwFileUpload" / "alice" / "upload.queue"), "queued");
        EXPECT_EQ(readFile(roots.data / "kvcaching.db"), "db");
        EXPECT_EQ(readFile(roots.caches / "fileCache" / "blob"), "b");
        // The exact list shows that everything but the blocked folder has left the older root.
        EXPECT_EQ(entriesBelow(roots.documents), (std::vector<std::string>{"OfflineData", "OfflineData/old.bin"}));
    }

    // Without both older roots nothing is moved.
    FileManagerRoots half;
    plant(half.documents / "kvcaching.db", "db");
    // Only the documents root is given. The move needs both, so even the file that could be moved
    // stays where it is.
    ASSERT_TRUE(half.make({half.documents, {}}));
    EXPECT_TRUE(fs::exists(half.documents / "kvcaching.db"));
    EXPECT_FALSE(fs::exists(half.data / "kvcaching.db"));
}

} // namespace
} // namespace korvana::business
