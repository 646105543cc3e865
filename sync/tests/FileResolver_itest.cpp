// Resolving one listed remote file on a real sync root and a real sync
// database, with the engine's communicator talking to the service emulator;
// transfers go to recording queues.

#include "host/HostSyncAPICommunicator.h"
#include "support/CompletionRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/ItemValues.h"
#include "support/RemoteOpsWorld.h"
#include "support/ScopedMount.h"
#include "support/ServerItems.h"
#include "support/StoredItems.h"

#include <KorvanaSync/core/ConflictSuffix.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/resolver/APIFileResolver.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>
#include <KorvanaSync/resolver/KvAPIItemResolverFactory.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>

#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <mutex>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ItemWithHash = SyncAPICommunicator::ItemWithHashPointer;
using FileOutcome = CompletionRecorder<ResolverResult>;

/// The emulator's communicator, able to hold the answers of metadata
/// requests until the test lets them through, and counting them by path.
class HoldingHost final : public HostSyncAPICommunicator {
public:
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        {
            std::lock_guard lock(mutex_);
            ++metadataCalls_[identifier.value];
            if (holdMetadata) {
                held_.push_back([this, identifier, completion = std::move(completion)]() mutable {
                    HostSyncAPICommunicator::itemMetadata(identifier, std::move(completion));
                });
                return;
            }
        }
        HostSyncAPICommunicator::itemMetadata(identifier, std::move(completion));
    }
    int metadataCalls(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        auto found = metadataCalls_.find(path);
        return found == metadataCalls_.end() ? 0 : found->second;
    }
    std::size_t heldCount() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void release()
    {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            holdMetadata = false;
            held.swap(held_);
        }
        for (auto& request : held) {
            request();
        }
    }

    /// Set before the requests are sent.
    bool holdMetadata = false;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> metadataCalls_;
    std::vector<std::function<void()>> held_;
};

/// What a listed item looks like with some fields changed.
struct Changes {
    std::optional<common::Date> modificationTime;
    std::optional<bool> writable;
    bool dropSize = false;
    std::optional<bool> readable;
};

std::shared_ptr<const SyncAPIItemWithHash> changed(const SyncAPIItemWithHash& item, const Changes& changes)
{
    return std::make_shared<APIItemWithHash>(
        item.remoteIdentifier(), item.parentRemoteIdentifier(), item.name(), item.type(), item.path(),
        changes.dropSize ? std::nullopt : item.size(), changes.modificationTime.value_or(item.modificationTime()),
        item.nameHash(), item.topLevelContentHash(), item.metaHash(), item.metaOnlyHash(),
        changes.writable.value_or(item.writable()), changes.readable.value_or(item.readable()), item.teamfolder());
}

/// The engine's resolver maker, running a hook just before it makes the
/// resolver of a file, with the file's server item.
class FileResolverMakerWithHook final : public APIItemResolverFactory {
public:
    FileResolverMakerWithHook(std::shared_ptr<APIItemResolverFactory> engine,
                              std::function<void(const SyncAPIItemWithHash&)> beforeFile)
        : engine_(std::move(engine))
        , beforeFile_(std::move(beforeFile))
    {
    }
    common::Result<std::shared_ptr<FileResolver>, SyncResolverError> makeFileResolver(
        const APIItemResolverDependencies& fromAPI, SyncContext syncContext) override
    {
        beforeFile_(*fromAPI.syncRemoteItemWithHash);
        return engine_->makeFileResolver(fromAPI, syncContext);
    }
    common::Result<std::shared_ptr<DirectoryResolver>, SyncResolverError> makeDirectoryResolver(
        const APIItemResolverDependencies& fromAPI) override
    {
        return engine_->makeDirectoryResolver(fromAPI);
    }

private:
    const std::shared_ptr<APIItemResolverFactory> engine_;
    const std::function<void(const SyncAPIItemWithHash&)> beforeFile_;
};

class FileResolverTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        home = metadata("");
        world->storeLinked(world->root, *home);
        dependencies = SyncDependencies{world->persistence, world->status, world->engine, downloader, uploader};
        ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(world->status, world->root, world->persistence);
        makeResolvers();
    }
    /// The engine's resolver maker and level resolver over `dependencies`.
    void makeResolvers()
    {
        factory = std::make_shared<KvAPIItemResolverFactory>(dependencies, world->selective, ignoreDecider, world->task);
        level = KvAPIHierarchyResolver::make(world->root, dependencies, world->status, world->task, factory);
    }
    void TearDown() override
    {
        host->release();
        level.reset();
        factory.reset();
        world.reset();
        EmulatorFixture::TearDown();
    }

    ItemWithHash metadata(const std::string& path)
    {
        auto item = serverItem(*host, SyncAPIItemIdentifier::path(path));
        EXPECT_TRUE(item) << path;
        return item;
    }
    /// Uploads `content` as `directory` + "/" + `name` on the server.
    void upload(const std::string& directory, const std::string& name, const std::string& content)
    {
        api::testing::Results<api::JSONObject> results;
        auto elements = std::make_shared<api::UploadElementsForRequest>(
            api::Bytes(content.begin(), content.end()), std::nullopt, name, name, std::nullopt, api::HTTPMethod::POST,
            nullptr);
        auto builder = api::Endpoint(api::Endpoint::Case::file).uploadRequest<api::JSONObject>();
        builder->addUploadElements(elements)
            .addParameters({{"dir", directory.empty() ? "/" : directory}})
            .addCompletion(results.completion());
        builder->build()->perform();
        ASSERT_TRUE(results.one()) << directory << "/" << name;
    }
    /// A directory on the server below the home and on disk, stored linked.
    ItemWithHash linkedDirectory(const std::string& name)
    {
        CompletionRecorder<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> created;
        host->createDirectory(name, home->remoteIdentifier(), home->modificationTime(), home->modificationTime(),
                              SyncItemExistBehavior::error, created.completion());
        EXPECT_TRUE(created.wait());
        auto item = metadata("/" + name);
        fs::create_directories(world->root / name);
        world->storeLinked(world->root / name, *item);
        return item;
    }
    /// Stores the local record of the file at `path` as read now from disk,
    /// with its content hash, linked to `remoteIdentifier`.
    void storeLocal(const fs::path& path, const std::string& remoteIdentifier,
                    std::optional<common::Date> modificationTime = std::nullopt)
    {
        auto local = LocalFileContainer::make(path, {ItemIdentifier(remoteIdentifier), modificationTime}, world->root,
                                              *world->persistence, true);
        ASSERT_TRUE(local) << local.error().description();
        ASSERT_TRUE(world->persistence->persist(local->get(), nullptr, false));
    }
    /// The file is on the server (in `directory`, "" for the home) and on
    /// disk with the same content, both records stored as after a sync.
    /// Returns the item as the server lists it.
    ItemWithHash syncedFile(const std::string& name, const std::string& content, const std::string& directory = "")
    {
        upload(directory, name, content);
        auto item = metadata(directory + "/" + name);
        auto remote = *RemoteFileContainer::make(*item, PendingTransfer::none);
        EXPECT_TRUE(world->persistence->persist(nullptr, remote.get(), false));
        const fs::path path = world->root / fs::path(directory).relative_path() / name;
        writeFile(path, content);
        storeLocal(path, item->remoteIdentifier(), item->modificationTime());
        return item;
    }
    /// The stored remote record says the last synced content was another one
    /// than the server's now: the server's version changed since.
    void serverChangedSinceLastSync(const SyncAPIItemWithHash& item)
    {
        const std::string older(40, 'b');
        auto remote = *RemoteFileContainer::make(
            APIItemWithHash(item.remoteIdentifier(), item.parentRemoteIdentifier(), item.name(), item.type(),
                            item.path(), item.size(), item.modificationTime(), item.nameHash(), older, item.metaHash(),
                            item.metaOnlyHash(), item.writable(), item.readable(), item.teamfolder()),
            PendingTransfer::none);
        ASSERT_TRUE(world->persistence->persist(nullptr, remote.get(), false));
    }

    /// The file is on the server and on disk with the same content, and
    /// recorded from disk as a first sync finds it: not linked, its content
    /// hash not computed yet. Returns the item as the server lists it.
    ItemWithHash fileWithoutContentHash(const std::string& name)
    {
        upload("", name, "text of " + name);
        writeFile(world->root / name, "text of " + name);
        auto local = LocalFileContainer::make(world->root / name, {}, world->root, *world->persistence, false);
        EXPECT_TRUE(local && world->persistence->persist(local->get(), nullptr, false)) << name;
        return metadata("/" + name);
    }
    /// Whether the item's download to `path` was asked for.
    bool downloadRequested(const ItemWithHash& item, const fs::path& path)
    {
        const auto requested = downloader->requestedDownloads();
        return std::ranges::find(requested, std::pair<std::string, fs::path>{item->remoteIdentifier(), path}) !=
               requested.end();
    }
    /// Whether the file's stored local record holds a content hash.
    bool hasContentHash(const fs::path& path)
    {
        auto stored = *world->persistence->fetchLocalFileContainer(world->id(path));
        return stored && stored->topLevelContentHashValue().has_value();
    }

    fs::path localURL(const SyncAPIItemWithHash& item)
    {
        auto url = level->createLocalURL(item);
        EXPECT_TRUE(url) << item.path();
        return url ? *url : fs::path();
    }
    ResolverResult resolveFile(const std::shared_ptr<const SyncAPIItemWithHash>& item,
                               SyncContext context = SyncContext::regularSync)
    {
        auto resolver = factory->makeFileResolver({item, localURL(*item), world->root}, context);
        if (!resolver) {
            return std::unexpected(resolver.error());
        }
        FileOutcome outcome;
        (*resolver)->resolve(item, outcome.completion());
        return outcome.wait();
    }
    APIHierarchyResolver::Result resolveLevel(FilesDirectoriesContainer::Items items)
    {
        CompletionRecorder<APIHierarchyResolver::Result> outcome;
        level->resolve(std::move(items), ItemIdentifier(home->remoteIdentifier()), SyncContext::regularSync,
                       BrowseScope::changedDirectories, WebSocketSubscription{1, home->remoteIdentifier(), true},
                       outcome.completion());
        return outcome.wait();
    }

    std::optional<ItemSyncStatusCases> status(const fs::path& path)
    {
        auto stored = *world->persistence->fetchItemSyncStatus(world->id(path));
        return stored ? std::optional(stored->itemSyncStatusCase) : std::nullopt;
    }
    std::vector<std::string> uploadedNames() const
    {
        std::vector<std::string> names;
        for (const auto& call : uploader->uploads()) {
            names.push_back(call.container->item().name());
        }
        return names;
    }
    bool isRecordedNonReadable(const std::string& remoteIdentifier)
    {
        auto found = world->persistence->fetchNonReadableItem(ItemIdentifier(remoteIdentifier));
        return found && found->has_value();
    }

    std::shared_ptr<HoldingHost> host = std::make_shared<HoldingHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    ItemWithHash home;
    std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    SyncDependencies dependencies;
    std::shared_ptr<KvLocalItemIgnoreDecider> ignoreDecider;
    std::shared_ptr<KvAPIItemResolverFactory> factory;
    std::shared_ptr<KvAPIHierarchyResolver> level;
};

const common::Date someOtherTime{std::chrono::seconds(1'500'000'000)};

// The choice for a file whose local and remote records are linked, one row
// per outcome, in the order the rows are tried.
TEST_F(FileResolverTest, AListedFileLiesInItsStoredFolderWhicheverFolderWasPlacedBefore)
{
    const auto one = linkedDirectory("One");
    const auto two = linkedDirectory("Two");
    const auto listed = [](const SyncAPIItemWithHash& in, const std::string& name) {
        return APIItemWithHash("child-" + in.name() + "-" + name, in.remoteIdentifier(), name, ItemType::file,
                               in.path() + "/" + name, 4, common::Date{}, "nh", "ch", "mh", std::nullopt, true, true,
                               false);
    };
    struct Case {
        const SyncAPIItemWithHash* folder;
        std::string name;
        std::optional<fs::path> expected;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const auto& each : cases) {
            const auto url = level->createLocalURL(listed(*each.folder, each.name));
            if (each.expected) {
                ASSERT_TRUE(url) << each.name << ": " << url.error().description();
                EXPECT_EQ(url->native(), each.expected->native()) << each.name;
            } else {
                ASSERT_FALSE(url) << each.name;
                EXPECT_EQ(url.error().kind(), SyncResolverError::Kind::unexpectedSituation) << each.name;
            }
        }
    };
    // The folders alternate; names that cannot be one local name fail.
    check({{one.get(), "a.txt", world->root / "One" / "a.txt"},
           {two.get(), "b.txt", world->root / "Two" / "b.txt"},
           {two.get(), "Caf\xc3\xa9", world->root / "Two" / "Caf\xc3\xa9"},
           {one.get(), "..", std::nullopt},
           {one.get(), "x/y", std::nullopt},
           {one.get(), "", std::nullopt},
           {one.get(), ".hidden", world->root / "One" / ".hidden"}});
    // Moved on disk and recorded there, the folder's files follow it.
    fs::rename(world->root / "One", world->root / "Uno");
    world->storeLinked(world->root / "Uno", *one);
    check({{one.get(), "a.txt", world->root / "Uno" / "a.txt"}, {two.get(), "b.txt", world->root / "Two" / "b.txt"}});
}

TEST_F(FileResolverTest, TheChoiceForALinkedFileFollowsTheFirstRowThatApplies)
{
    linkedDirectory("ReadOnly");
    struct Row {
        std::string name;
        /// Prepares the file (already synced) and returns what is listed.
        std::function<ItemWithHash(const ItemWithHash& synced, const fs::path& path)> prepare;
        SyncContext context = SyncContext::regularSync;
        std::string directory = "";
        /// Checks the outcome.
        std::function<void(const ResolverResult&, const ItemWithHash& synced, const fs::path& path)> check;
    };
    auto editLocally = [this](const ItemWithHash& item, const fs::path& path) {
        writeFile(path, "edited locally");
        storeLocal(path, item->remoteIdentifier());
    };
    auto renameLocally = [this](const ItemWithHash& item, const fs::path& path, const std::string& name) {
        fs::rename(path, path.parent_path() / name);
        storeLocal(path.parent_path() / name, item->remoteIdentifier());
    };
    auto expectDownloadQueuedAgain = [this](const ResolverResult& result, const ItemWithHash& item,
                                            const fs::path& path) {
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(downloader->requestedDownloads(),
                  (std::vector<std::pair<std::string, fs::path>>{{item->remoteIdentifier(), path}}));
        EXPECT_EQ(uploader->uploadCount(), 0U);
    };
    const std::vector<Row> rows{
        {"1 pending upload over the version it was made from: queued again, nothing compared",
         [&](const ItemWithHash& item, const fs::path& path) {
             editLocally(item, path);
             EXPECT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::upload,
                                                                   ItemIdentifier(item->remoteIdentifier())));
             return item;
         }, SyncContext::firstSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_EQ(uploadedNames(), std::vector<std::string>{"r1.txt"});
             EXPECT_TRUE(downloader->requestedDownloads().empty());
             EXPECT_EQ(readFile(path), "edited locally") << "no conflict copy";
         }},
        {"2 pending download: queued again", [&](const ItemWithHash& item, const fs::path&) {
             EXPECT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::download,
                                                                   ItemIdentifier(item->remoteIdentifier())));
             return item;
         }, SyncContext::regularSync, "",
         expectDownloadQueuedAgain},
        {"3 a stale listing is fetched again, once; the fresh item matches", [&](const ItemWithHash& item,
                                                                                 const fs::path& path) {
             EXPECT_TRUE(world->persistence->persist(ItemSyncStatus{world->id(path), ItemSyncStatusCases::syncing}));
             return changed(*item, {.modificationTime = someOtherTime});
         }, SyncContext::regularSync, "",
         [&](const ResolverResult& result, const ItemWithHash& item, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_EQ(host->metadataCalls((fs::path("/") / item->path()).generic_string()), 2)
                 << "the set-up's and the refresh";
             struct stat onDisk {};
             ASSERT_EQ(::lstat(path.c_str(), &onDisk), 0);
             EXPECT_NE(onDisk.st_mtim.tv_sec, std::chrono::duration_cast<std::chrono::seconds>(
                                                  someOtherTime.time_since_epoch())
                                                  .count())
                 << "the stale time is not applied";
             EXPECT_EQ(status(path), ItemSyncStatusCases::synced);
         }},
        {"4 both contents changed: conflict copy", [&](const ItemWithHash& item, const fs::path& path) {
             editLocally(item, path);
             serverChangedSinceLastSync(*item);
             return item;
         }, SyncContext::firstSync, "",
         [&](const ResolverResult& result, const ItemWithHash& item, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_EQ(readFile(world->root / "r4-konflikt.txt"), "edited locally");
             EXPECT_FALSE(fs::exists(path));
             EXPECT_EQ(uploadedNames(), std::vector<std::string>{"r4-konflikt.txt"});
             EXPECT_EQ(downloader->requestedDownloads(),
                       (std::vector<std::pair<std::string, fs::path>>{{item->remoteIdentifier(), path}}));
         }},
        {"5 nothing differs: marked synced", [&](const ItemWithHash& item, const fs::path& path) {
             EXPECT_TRUE(world->persistence->persist(ItemSyncStatus{world->id(path), ItemSyncStatusCases::syncing}));
             return item;
         }, SyncContext::regularSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_EQ(status(path), ItemSyncStatusCases::synced);
             EXPECT_EQ(uploader->uploadCount(), 0U);
             EXPECT_TRUE(downloader->requestedDownloads().empty());
         }},
        {"6 the server renamed it: renamed locally", [&](const ItemWithHash& item, const fs::path&) {
             CompletionRecorder<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> renamed;
             host->renameFile(item->remoteIdentifier(), "r6-renamed.txt", std::nullopt, SyncItemExistBehavior::error,
                              renamed.completion());
             EXPECT_TRUE(renamed.wait());
             return metadata("/r6-renamed.txt");
         }, SyncContext::regularSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_FALSE(fs::exists(path));
             EXPECT_EQ(readFile(world->root / "r6-renamed.txt"), "content of r6.txt");
         }},
        {"7 renamed locally in a read-only folder: reverted", [&](const ItemWithHash& item, const fs::path& path) {
             server.setItemFlags(userId, "/ReadOnly", emulator::ItemFlags{.readable = true, .writable = false});
             world->storeLinked(world->root / "ReadOnly", *metadata("/ReadOnly"));
             renameLocally(item, path, "r7-mine.txt");
             return item;
         }, SyncContext::regularSync, "/ReadOnly",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_EQ(readFile(path), "content of r7.txt");
             EXPECT_FALSE(fs::exists(path.parent_path() / "r7-mine.txt"));
             EXPECT_TRUE(metadata("/ReadOnly/r7.txt"));
         }},
        {"8 renamed locally, the server's file read-only: refused", [&](const ItemWithHash& item,
                                                                       const fs::path& path) {
             renameLocally(item, path, "r8-mine.txt");
             server.setItemFlags(userId, "/r8.txt", emulator::ItemFlags{.readable = true, .writable = false});
             // Listed before the flag changed; the fresh item says read-only.
             return changed(*item, {.modificationTime = someOtherTime});
         }, SyncContext::regularSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_FALSE(result);
             EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::remoteItemIsReadOnly);
             EXPECT_EQ(readFile(path.parent_path() / "r8-mine.txt"), "content of r8.txt") << "nothing lost";
             EXPECT_TRUE(metadata("/r8.txt")) << "the server keeps its name";
         }},
        {"9 edited locally only: uploaded", [&](const ItemWithHash& item, const fs::path& path) {
             editLocally(item, path);
             return item;
         }, SyncContext::regularSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_EQ(uploadedNames(), std::vector<std::string>{"r9.txt"});
             EXPECT_TRUE(downloader->requestedDownloads().empty());
             EXPECT_EQ(readFile(path), "edited locally");
         }},
        {"pending upload, the server changed meanwhile: both versions kept",
         [&](const ItemWithHash& item, const fs::path& path) {
             editLocally(item, path);
             serverChangedSinceLastSync(*item);
             EXPECT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::upload,
                                                                   ItemIdentifier(item->remoteIdentifier())));
             return item;
         }, SyncContext::firstSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path&) {
             ASSERT_TRUE(result) << result.error().description();
             const auto uploaded = uploadedNames();
             ASSERT_EQ(uploaded.size(), 1U);
             EXPECT_TRUE(uploaded[0].ends_with("-konflikt.txt")) << uploaded[0] << ": the local edit as a copy";
             EXPECT_FALSE(downloader->requestedDownloads().empty()) << "the server's version under the name";
         }},
        {"pending download left by a failure, edited locally since, the server changed: both versions kept",
         [&](const ItemWithHash& item, const fs::path& path) {
             serverChangedSinceLastSync(*item);
             EXPECT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::download,
                                                                   ItemIdentifier(item->remoteIdentifier())));
             editLocally(item, path);
             return item;
         }, SyncContext::regularSync, "",
         [&](const ResolverResult& result, const ItemWithHash& item, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             const auto uploaded = uploadedNames();
             ASSERT_EQ(uploaded.size(), 1U);
             EXPECT_TRUE(uploaded[0].ends_with("-konflikt.txt")) << uploaded[0] << ": the local edit as a copy";
             EXPECT_EQ(readFile(path.parent_path() / uploaded[0]), "edited locally");
             EXPECT_EQ(downloader->requestedDownloads(),
                       (std::vector<std::pair<std::string, fs::path>>{{item->remoteIdentifier(), path}}))
                 << "the server's version under the name";
         }},
        {"pending download of a new file over its empty placeholder: queued again, nothing sent",
         [&](const ItemWithHash& item, const fs::path& path) {
             writeFile(path, "");
             storeLocal(path, item->remoteIdentifier());
             EXPECT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::download,
                                                                   ItemIdentifier(item->remoteIdentifier())));
             return item;
         }, SyncContext::regularSync, "",
         expectDownloadQueuedAgain},
        {"pending upload under way, the listing already shows a new version: left to the upload",
         [&](const ItemWithHash& item, const fs::path& path) {
             editLocally(item, path);
             serverChangedSinceLastSync(*item);
             EXPECT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::upload,
                                                                   ItemIdentifier(item->remoteIdentifier())));
             uploader->setUploading(*LocalItem::localIdentifier(path));
             return item;
         }, SyncContext::regularSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_TRUE(uploadedNames().empty()) << "no copy, no second upload";
             EXPECT_TRUE(downloader->requestedDownloads().empty());
             EXPECT_EQ(readFile(path), "edited locally");
         }},
        {"both contents changed, the file ignored: no conflict copy",
         [&](const ItemWithHash& item, const fs::path& path) {
             editLocally(item, path);
             serverChangedSinceLastSync(*item);
             world->status->ignoreName(path.filename().string());
             return item;
         }, SyncContext::firstSync, "",
         [&](const ResolverResult& result, const ItemWithHash&, const fs::path& path) {
             ASSERT_TRUE(result) << result.error().description();
             EXPECT_TRUE(fs::exists(path));
             const std::string copy = path.stem().string() + "-konflikt";
             for (const auto& entry : fs::directory_iterator(path.parent_path())) {
                 EXPECT_FALSE(entry.path().filename().string().starts_with(copy)) << entry.path();
             }
             EXPECT_TRUE(uploadedNames().empty());
         }},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.name);
        uploader = std::make_shared<FakeUploader>();
        downloader = std::make_shared<FakeDownloader>();
        dependencies.uploader = uploader;
        dependencies.downloader = downloader;
        makeResolvers();
        const std::string name = "r" + std::to_string(index + 1) + ".txt";
        const auto synced = syncedFile(name, "content of " + name, row.directory);
        ASSERT_TRUE(synced);
        const fs::path path = world->root / fs::path(row.directory).relative_path() / name;
        const auto listed = row.prepare(synced, path);
        row.check(resolveFile(listed, row.context), synced, path);
    }
}

TEST_F(FileResolverTest, APendingDownloadIntoAPlaceKnownToBeReadOnlyFails)
{
    // The folder is a file system of its own, made read-only once the file is
    // in sync (a read-only mount stops root too, unlike permission bits).
    CompletionRecorder<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> created;
    host->createDirectory("Mounted", home->remoteIdentifier(), home->modificationTime(), home->modificationTime(),
                          SyncItemExistBehavior::error, created.completion());
    ASSERT_TRUE(created.wait());
    auto mount = ScopedMount::tmpfs(world->root / "Mounted");
    if (!mount.mounted()) {
        GTEST_SKIP() << mount.failure();
    }
    world->storeLinked(world->root / "Mounted", *metadata("/Mounted"));
    const auto item = syncedFile("locked.txt", "old", "/Mounted");
    ASSERT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::download,
                                                          ItemIdentifier(item->remoteIdentifier())));
    ASSERT_EQ(::mount("tmpfs", (world->root / "Mounted").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);

    const auto result = resolveFile(item);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::localItemIsReadOnly);
    EXPECT_TRUE(downloader->requestedDownloads().empty());
    EXPECT_EQ(readFile(world->root / "Mounted" / "locked.txt"), "old");
}

TEST_F(FileResolverTest, BothContentsChangedInARegularSyncKeepBothVersions)
{
    const auto item = syncedFile("report.txt", "the server's first version");
    writeFile(world->root / "report.txt", "my unsent edit");
    storeLocal(world->root / "report.txt", item->remoteIdentifier());
    serverChangedSinceLastSync(*item);

    ASSERT_TRUE(resolveFile(item, SyncContext::regularSync));

    // The local content survives under the conflict name, cut loose from the
    // server's file and queued for upload as a new file.
    const fs::path copy = world->root / "report-konflikt.txt";
    EXPECT_EQ(readFile(copy), "my unsent edit");
    const auto uploads = uploader->uploads();
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(uploads[0].container->item().url(world->root), copy);
    EXPECT_EQ(uploads[0].container->item().remoteIdentifier(), std::nullopt);
    EXPECT_EQ(world->linkedRemote(copy), std::nullopt);
    // The server's version keeps the name: it is queued for download there
    // and still on the server untouched.
    EXPECT_EQ(downloader->requestedDownloads(),
              (std::vector<std::pair<std::string, fs::path>>{{item->remoteIdentifier(), world->root / "report.txt"}}));
    EXPECT_EQ(metadata("/report.txt")->topLevelContentHash(), item->topLevelContentHash());

    // An ignored file, or a file in a folder the server does not let the
    // user write into, gets no copy: the server's version is applied.
    world->status->ignoreName("ignored.txt");
    const auto ignored = syncedFile("ignored.txt", "server");
    writeFile(world->root / "ignored.txt", "mine");
    storeLocal(world->root / "ignored.txt", ignored->remoteIdentifier());
    serverChangedSinceLastSync(*ignored);
    ASSERT_TRUE(resolveFile(ignored, SyncContext::regularSync));
    EXPECT_FALSE(fs::exists(world->root / "ignored-konflikt.txt"));
    EXPECT_EQ(downloader->requestedDownloads().back().first, ignored->remoteIdentifier());

    linkedDirectory("Locked");
    const auto locked = syncedFile("locked.txt", "server", "/Locked");
    server.setItemFlags(userId, "/Locked", emulator::ItemFlags{.readable = true, .writable = false});
    world->storeLinked(world->root / "Locked", *metadata("/Locked"));
    writeFile(world->root / "Locked" / "locked.txt", "mine");
    storeLocal(world->root / "Locked" / "locked.txt", locked->remoteIdentifier());
    serverChangedSinceLastSync(*locked);
    ASSERT_TRUE(resolveFile(locked, SyncContext::regularSync));
    EXPECT_FALSE(fs::exists(world->root / "Locked" / "locked-konflikt.txt"));
    EXPECT_EQ(downloader->requestedDownloads().back().first, locked->remoteIdentifier());
    EXPECT_EQ(uploader->uploadCount(), 1U) << "only the first copy";
}

TEST_F(FileResolverTest, AConflictCopyMetInALevelsWriteBatchIsMadeOnlyOnceTheBatchIsCommitted)
{
    // A file linked by its local record alone meets its server item in the
    // level's write batch, with another content on each side; a file in
    // step follows it in the same level.
    upload("", "clash.txt", "the server's version");
    const auto clash = metadata("/clash.txt");
    writeFile(world->root / "clash.txt", "my version, written meanwhile");
    storeLocal(world->root / "clash.txt", clash->remoteIdentifier());
    const auto inStep = syncedFile("later.txt", "in step");

    // Other threads (the listener, the second step) read the records as
    // committed: by the time the copy exists on disk its record must say so.
    std::optional<LocalItem> seenElsewhere;
    uploader->onUpload = [&](const LocalFileContainer& copy) {
        const ItemIdentifier identifier = copy.item().identifier();
        auto read = std::async(std::launch::async, [&] { return world->persistence->fetchLocalItem(identifier); });
        if (auto stored = read.get(); stored && *stored) {
            seenElsewhere = **stored;
        }
    };
    ASSERT_TRUE(resolveLevel({clash, inStep}));

    ASSERT_TRUE(seenElsewhere) << "the copy's upload was asked for with its record unknown to other threads";
    EXPECT_EQ(seenElsewhere->name(), "clash-konflikt.txt");
    EXPECT_EQ(seenElsewhere->remoteIdentifier(), std::nullopt);
    EXPECT_EQ(readFile(world->root / "clash-konflikt.txt"), "my version, written meanwhile");
    EXPECT_EQ(uploader->uploadCount(), 1U);
    EXPECT_EQ(downloader->requestedDownloads(),
              (std::vector<std::pair<std::string, fs::path>>{{clash->remoteIdentifier(), world->root / "clash.txt"}}));
}

TEST_F(FileResolverTest, EachFileOfALevelIsJudgedByItsOwnLinkedRecordWhateverItsNeighbourHas)
{
    // Linked and unlinked files alternate in one level (one write batch):
    // each file's link, as the level reads it to place the file, is the one
    // its resolution goes on from. One taken from the file before would
    // compare the file without a record with another's record, or find no
    // record for a linked file and record it again instead of uploading it.
    const auto editedFirst = syncedFile("a.txt", "a");
    writeFile(world->root / "a.txt", "a edited");
    storeLocal(world->root / "a.txt", editedFirst->remoteIdentifier());
    upload("", "b.txt", "only on the server");
    const auto waiting = metadata("/b.txt");
    auto remote = *RemoteFileContainer::make(*waiting, PendingTransfer::download);
    ASSERT_TRUE(world->persistence->persist(nullptr, remote.get(), false));
    const auto editedAfter = syncedFile("c.txt", "c");
    writeFile(world->root / "c.txt", "c edited");
    storeLocal(world->root / "c.txt", editedAfter->remoteIdentifier());
    const auto inStep = syncedFile("d.txt", "d");
    const ItemIdentifier inStepIdentifier = world->id(world->root / "d.txt");
    // Linked, and gone from disk: its record, not the missing file, says
    // what it was, so nothing is fetched for it.
    const auto goneLocally = syncedFile("e.txt", "e");
    fs::remove(world->root / "e.txt");

    ASSERT_TRUE(resolveLevel({editedFirst, waiting, editedAfter, goneLocally, inStep}));

    EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(downloader->requestedDownloads(),
              (std::vector<std::pair<std::string, fs::path>>{{waiting->remoteIdentifier(), world->root / "b.txt"}}));
    EXPECT_FALSE(fs::exists(world->root / "b.txt"));
    EXPECT_EQ(world->linkedRemote(world->root / "d.txt"), inStep->remoteIdentifier());
    EXPECT_EQ(world->id(world->root / "d.txt"), inStepIdentifier);
}

TEST_F(FileResolverTest, FilesWithoutLinkedRecordsAreDownloadedAdoptedOrLeftAlone)
{
    // A new server file with nothing on disk: its download is queued and the
    // resolution ends before it.
    upload("", "new.txt", "from the server");
    const auto fresh = metadata("/new.txt");
    ASSERT_TRUE(resolveFile(fresh));
    EXPECT_EQ(downloader->requestedDownloads(),
              (std::vector<std::pair<std::string, fs::path>>{{fresh->remoteIdentifier(), world->root / "new.txt"}}));

    // Outside the selective-sync choice nothing is downloaded; it is recorded.
    upload("", "elsewhere.txt", "x");
    world->selective->putOutside("elsewhere.txt");
    const auto outside = metadata("/elsewhere.txt");
    ASSERT_TRUE(resolveFile(outside));
    EXPECT_EQ(downloader->requestedDownloads().size(), 1U);
    EXPECT_TRUE(isRecordedNonReadable(outside->remoteIdentifier()));

    // The same content on both sides and no records: both records are stored
    // and the file is in sync, nothing transferred.
    upload("", "same.txt", "identical");
    const auto same = metadata("/same.txt");
    writeFile(world->root / "same.txt", "identical");
    ASSERT_TRUE(resolveFile(same));
    EXPECT_EQ(world->linkedRemote(world->root / "same.txt"), same->remoteIdentifier());
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_EQ(downloader->requestedDownloads().size(), 1U);

    // A local file whose content differs from the server's, no records: the
    // local content is kept as a conflict copy.
    upload("", "clash.txt", "server side");
    const auto clash = metadata("/clash.txt");
    writeFile(world->root / "clash.txt", "local side");
    ASSERT_TRUE(resolveFile(clash));
    EXPECT_EQ(readFile(world->root / "clash-konflikt.txt"), "local side");
    EXPECT_EQ(uploadedNames(), std::vector<std::string>{"clash-konflikt.txt"});
}

TEST_F(FileResolverTest, AFileFoundOnBothSidesIsAdoptedInOneGoAndARefusedLinkKeepsItsContentTree)
{
    const auto lowercase = [](std::string text) {
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    const auto told = std::make_shared<RecordingPersistenceDelegate>();
    world->persistence->setDelegate(told);
    const auto tellings = [&](const fs::path& path) {
        return std::ranges::count(told->take(), world->id(path).string());
    };
    const auto storedTop = [&](const fs::path& path) {
        return *world->persistence->databasePool()->read([&](platform::Database& db) {
            auto hash = db.fetchValue<std::string>("SELECT hash FROM multi_level_hash WHERE item_id = ? AND "
                                                   "lr = 'local' AND type = 'f_top_level_chash'",
                                                   world->id(path).string());
            return hash ? lowercase(*hash) : std::string();
        });
    };

    // Its content tree, its record and its link are stored together, and
    // the file is told about (again when a later step of the resolution
    // brings its modification time in line).
    upload("", "same.txt", "identical");
    const auto same = metadata("/same.txt");
    writeFile(world->root / "same.txt", "identical");
    ASSERT_TRUE(resolveFile(same));
    EXPECT_EQ(world->linkedRemote(world->root / "same.txt"), same->remoteIdentifier());
    EXPECT_EQ(storedTop(world->root / "same.txt"), lowercase(same->topLevelContentHash()));
    EXPECT_GE(tellings(world->root / "same.txt"), 1);

    // The database refuses the link: the resolution fails, nothing of the
    // pair is recorded, and the content tree computed for the file stays.
    ASSERT_TRUE(world->persistence->databasePool()->write([](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_link BEFORE INSERT ON remote_item WHEN NEW.name = 'refused.txt' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    upload("", "refused.txt", "kept apart");
    const auto refused = metadata("/refused.txt");
    writeFile(world->root / "refused.txt", "kept apart");
    const auto result = resolveFile(refused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::databaseError);
    EXPECT_FALSE(world->stored(world->root / "refused.txt").has_value());
    EXPECT_FALSE(*world->persistence->fetchRemoteItem(ItemIdentifier(refused->remoteIdentifier())));
    EXPECT_EQ(storedTop(world->root / "refused.txt"), lowercase(refused->topLevelContentHash()));
    EXPECT_EQ(tellings(world->root / "refused.txt"), 0);
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(downloader->requestedDownloads().empty());
}

TEST_F(FileResolverTest, AFileItsDownloadHasPlacedButNotRecordedIsLeftToTheDownload)
{
    // The download under way has put the server's file in its place and not
    // yet recorded it; the remote row still says the download waits.
    upload("", "arriving.bin", "from the server");
    const auto item = metadata("/arriving.bin");
    auto remote = *RemoteFileContainer::make(*item, PendingTransfer::download);
    ASSERT_TRUE(world->persistence->persist(nullptr, remote.get(), false));
    const fs::path path = world->root / "arriving.bin";
    writeFile(path, "from the server");
    downloader->markDownloading(path);

    ASSERT_TRUE(resolveFile(item));
    EXPECT_TRUE(downloader->requestedDownloads().empty()) << "fetched a second time";
    EXPECT_FALSE(world->stored(path).has_value()) << "recorded beside the download";
    EXPECT_EQ(readFile(path), "from the server");
}

TEST_F(FileResolverTest, NoResolverIsMadeForAPlaceThatIsNotAFileBelowTheRoot)
{
    upload("", "placed.txt", "x");
    const auto item = metadata("/placed.txt");
    for (const fs::path& place : {world->root, world->root / ".." / "placed.txt", world->root / "a" / "..",
                                  world->temp.path() / "placed.txt", fs::path("placed.txt")}) {
        SCOPED_TRACE(place.string());
        const auto made = factory->makeFileResolver({item, place, world->root}, SyncContext::regularSync);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), SyncResolverError::Kind::unexpectedSituation);
    }
    EXPECT_TRUE(factory->makeFileResolver({item, world->root / "placed.txt", world->root}, SyncContext::regularSync));
}

TEST_F(FileResolverTest, AFileBehindASymbolicLinkInTheRootIsRecordedAndNeverReadOrWritten)
{
    const fs::path outside = world->temp.path() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "secret.txt", "not for the server");
    fs::create_directory_symlink(outside, world->root / "escape");
    for (const std::string name : {"secret.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        const auto listed = std::make_shared<APIItemWithHash>(
            "r-" + name, "r-escape", name, ItemType::file, "escape/" + name, 18, home->modificationTime(),
            std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c'), std::nullopt, true, true, false);
        ASSERT_TRUE(resolveFile(listed));
        const auto recorded = *world->persistence->fetchNonReadableItem(ItemIdentifier("r-" + name));
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->category(), NonReadableItemCategory::unsupportedItem);
    }
    EXPECT_TRUE(downloader->requestedDownloads().empty());
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_EQ(*world->persistence->fetchLocalItem(world->id(outside / "secret.txt")), std::nullopt);
    EXPECT_EQ(readFile(outside / "secret.txt"), "not for the server");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST_F(FileResolverTest, BadInputFailsTheFileClearlyTheLevelGoesOnAndNothingIsLost)
{
    // No size: a file on disk without records cannot be adopted.
    upload("", "nosize.txt", "server");
    const auto noSize = changed(*metadata("/nosize.txt"), {.dropSize = true});
    writeFile(world->root / "nosize.txt", "mine");
    // No stored content hash for the server's side of a linked file.
    const auto noHash = syncedFile("nohash.txt", "both");
    ASSERT_TRUE(world->persistence->databasePool()->write([&](platform::Database& db) {
        db.execute("DELETE FROM multi_level_hash WHERE lr = 'remote' AND item_id = ?", noHash->remoteIdentifier());
    }));

    struct Case {
        std::shared_ptr<const SyncAPIItemWithHash> item;
        SyncResolverError::Kind kind;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {noSize, SyncResolverError::Kind::unexpectedSituation, "size"},
             {noHash, SyncResolverError::Kind::unfulfilledRequirement, "Missing requirements"}}) {
        SCOPED_TRACE(c.item->name());
        const auto result = resolveFile(c.item);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_NE(result.error().description().find(c.message), std::string::npos) << result.error().description();
    }

    // In a level the bad files and an item of unknown type do not stop the
    // good file after them.
    upload("", "good.txt", "fine");
    const auto good = metadata("/good.txt");
    const auto unknown = std::make_shared<APIItemWithHash>(
        "r-socket", home->remoteIdentifier(), "socket", ItemType::unknown, "/socket", std::nullopt,
        home->modificationTime(), std::string(40, 'a'), "ch", "mh", std::nullopt, true, true, false);
    ASSERT_TRUE(resolveLevel({noSize, unknown, noHash, good}));
    EXPECT_EQ(downloader->requestedDownloads(),
              (std::vector<std::pair<std::string, fs::path>>{{good->remoteIdentifier(), world->root / "good.txt"}}));
    EXPECT_TRUE(isRecordedNonReadable("r-socket"));
    EXPECT_EQ(readFile(world->root / "nosize.txt"), "mine");
    EXPECT_EQ(readFile(world->root / "nohash.txt"), "both");
    EXPECT_EQ(uploader->uploadCount(), 0U);
}

TEST_F(FileResolverTest, CancelMidFileEndsTheLevelAndTheFileAppliesNothing)
{
    const auto first = syncedFile("first.txt", "one");
    upload("", "second.txt", "two");
    const auto second = metadata("/second.txt");
    // The first file got a new time on the server after a stale listing: its
    // resolution waits for the server's fresh answer, which the test holds.
    const common::Date laterTime{std::chrono::seconds(1'700'000'000)};
    CompletionRecorder<common::Result<void, SyncAPIError>> touched;
    host->updateModifiedTime(laterTime, SyncAPIItemIdentifier::pid(first->remoteIdentifier()), touched.completion());
    ASSERT_TRUE(touched.wait());
    host->holdMetadata = true;
    CompletionRecorder<APIHierarchyResolver::Result> outcome;
    level->resolve({changed(*first, {.modificationTime = someOtherTime}), second},
                   ItemIdentifier(home->remoteIdentifier()), SyncContext::regularSync, BrowseScope::changedDirectories,
                   WebSocketSubscription{1, home->remoteIdentifier(), true}, outcome.completion());
    ASSERT_TRUE(pumpUntil([&] { return host->heldCount() == 1; }));
    level->cancel();
    host->release();

    const auto result = outcome.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_EQ(downloader->cancelled, std::vector<std::string>{first->remoteIdentifier()}) << "its download";
    EXPECT_TRUE(downloader->requestedDownloads().empty()) << "the second file never started";
    EXPECT_EQ(readFile(world->root / "first.txt"), "one");
    struct stat onDisk {};
    ASSERT_EQ(::lstat((world->root / "first.txt").c_str(), &onDisk), 0);
    EXPECT_EQ(onDisk.st_mtim.tv_sec,
              std::chrono::duration_cast<std::chrono::seconds>(first->modificationTime().time_since_epoch()).count())
        << "the server's new time is not applied";
}

/// Rows of `table` whose `name` column is `name`, counted in the sync database.
std::int64_t rowsNamed(RemoteOpsWorld& world, const std::string& table, const std::string& name)
{
    return *world.persistence->databasePool()->read([&](platform::Database& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE name = ?", name).value_or(0);
    });
}

TEST_F(FileResolverTest, FilesAlikeOnBothSidesAreAdoptedInSharedRoundsAndARefusedOneWaitsForTheNextLoop)
{
    // Rounds of two files, so that the refused file's round and the next
    // both hold adopted files; one file too large to be read in a round.
    level->setFilesPerWriteBatch(2);
    FilesDirectoriesContainer::Items listed;
    std::vector<std::string> names;
    for (int index = 0; index < 5; ++index) {
        names.push_back("alike-" + std::to_string(index) + ".txt");
        upload("", names.back(), "the same text " + std::to_string(index));
        writeFile(world->root / names.back(), "the same text " + std::to_string(index));
    }
    names.push_back("large.bin");
    const std::string large(APIFileResolver::adoptedAtOnceBytes + 1, 'L');
    upload("", names.back(), large);
    writeFile(world->root / names.back(), large);
    for (const auto& name : names) {
        listed.push_back(metadata("/" + name));
    }
    ASSERT_TRUE(world->persistence->databasePool()->write([](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_link BEFORE INSERT ON remote_item WHEN NEW.name = 'alike-2.txt' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));

    ASSERT_TRUE(resolveLevel(listed));
    for (std::size_t index = 0; index < names.size(); ++index) {
        SCOPED_TRACE(names[index]);
        const fs::path path = world->root / names[index];
        if (names[index] == "alike-2.txt") {
            EXPECT_FALSE(world->stored(path).has_value());
            EXPECT_FALSE(*world->persistence->fetchRemoteItem(ItemIdentifier(listed[index]->remoteIdentifier())));
            continue;
        }
        EXPECT_EQ(world->linkedRemote(path), listed[index]->remoteIdentifier());
    }

    // The next loop lists the same: the refused file is adopted now, and
    // nothing is recorded twice.
    ASSERT_TRUE(world->persistence->databasePool()->write(
        [](platform::Database& db) { db.execute("DROP TRIGGER refuse_link"); }));
    ASSERT_TRUE(resolveLevel(listed));
    for (std::size_t index = 0; index < names.size(); ++index) {
        SCOPED_TRACE(names[index]);
        EXPECT_EQ(world->linkedRemote(world->root / names[index]), listed[index]->remoteIdentifier());
        EXPECT_EQ(rowsNamed(*world, "local_item", names[index]), 1);
        EXPECT_EQ(rowsNamed(*world, "remote_item", names[index]), 1);
    }
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(downloader->requestedDownloads().empty());
}

/// Every file below `root` with its content, to tell that nothing moved.
std::map<std::string, std::string> filesBelow(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? readFile(entry.path()) : "/";
    }
    return files;
}

TEST_F(FileResolverTest, AFirstSyncsLinkingLoopStoresTheSameRowsWhetherARunsFilesShareTheirRecordsOrNot)
{
    // A first sync's second loop over a listed level and a folder below it,
    // files recorded from disk as the first loop leaves them: files alike on
    // both sides with their content hashes (linked now), one whose content
    // hash is not computed yet, one whose local name is the server's in the
    // other normalisation form, one still linked to a server item the server
    // lists no more (a stale link, its record at the listed file's place),
    // one still linked to the server file of the next one, one beside a
    // stored server record of another item at its place, one
    // the server lists as unreadable, one only on the server, one only on
    // disk. Resolved once with each run's files sharing the records read for
    // them and once with each file reading its own, from the same rows and
    // files: every table ends the same, row for row.
    level->setFilesPerWriteBatch(4);
    const auto recordHashed = [&](const fs::path& path, std::optional<ItemIdentifier> linkedTo = std::nullopt) {
        auto local = LocalFileContainer::make(path, {linkedTo, std::nullopt}, world->root, *world->persistence, true);
        ASSERT_TRUE(local && world->persistence->persist(local->get(), nullptr, false)) << path;
    };
    const auto alike = [&](const std::string& directory, const std::string& name) {
        upload(directory, name, "text of " + name);
        const fs::path path = world->root / fs::path(directory).relative_path() / name;
        writeFile(path, "text of " + name);
        recordHashed(path);
        return metadata(directory + "/" + name);
    };
    const auto storedServerRecord = [&](const std::string& id, const std::string& name) {
        auto remote = *RemoteFileContainer::make(
            APIItemWithHash(id, home->remoteIdentifier(), name, ItemType::file, "/" + name, 4, someOtherTime,
                            std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'm'), std::nullopt, true, true,
                            false),
            PendingTransfer::none);
        EXPECT_TRUE(world->persistence->persist(nullptr, remote.get(), false)) << id;
    };
    FilesDirectoriesContainer::Items listed;
    listed.push_back(alike("", "a0.txt"));
    // a1.txt's record is still linked to the server file a2.txt, listed
    // after it in the same run, whose record a1.txt's resolution changes.
    upload("", "a1.txt", "text of a1.txt");
    writeFile(world->root / "a1.txt", "text of a1.txt");
    listed.push_back(metadata("/a1.txt"));
    listed.push_back(alike("", "a2.txt"));
    auto formerLink = *RemoteFileContainer::make(*listed.back(), PendingTransfer::none);
    ASSERT_TRUE(world->persistence->persist(nullptr, formerLink.get(), false));
    recordHashed(world->root / "a1.txt", ItemIdentifier(listed.back()->remoteIdentifier()));
    listed.push_back(fileWithoutContentHash("waiting.txt"));
    const std::string composed = "\xc3\xa9t\xc3\xa9.txt";
    const std::string decomposed = "e\xcc\x81te\xcc\x81.txt";
    upload("", decomposed, "text of the summer");
    writeFile(world->root / composed, "text of the summer");
    recordHashed(world->root / composed);
    listed.push_back(metadata("/" + decomposed));
    storedServerRecord("r-gone", "stale.txt");
    upload("", "stale.txt", "text of stale.txt");
    writeFile(world->root / "stale.txt", "text of stale.txt");
    recordHashed(world->root / "stale.txt", ItemIdentifier("r-gone"));
    listed.push_back(metadata("/stale.txt"));
    storedServerRecord("r-before", "placed.txt");
    listed.push_back(alike("", "placed.txt"));
    listed.push_back(changed(*alike("", "secret.txt"), {.readable = false}));
    for (const auto* name : {"a3.txt", "a4.txt"}) {
        listed.push_back(alike("", name));
    }
    upload("", "fresh.txt", "only on the server");
    listed.push_back(metadata("/fresh.txt"));
    writeFile(world->root / "mine.txt", "only on disk");
    recordHashed(world->root / "mine.txt");
    const auto sub = linkedDirectory("Sub");
    FilesDirectoriesContainer::Items below;
    for (const auto* name : {"b0.txt", "b1.txt", "b2.txt", "b3.txt", "b4.txt"}) {
        below.push_back(alike("/Sub", name));
    }

    const auto before = snapshotTables(*world->persistence);
    const auto tablesBefore = tablesOf(*world->persistence);
    const auto onDisk = filesBelow(world->root);
    const auto secondLoop = [&](bool together) {
        downloader = std::make_shared<FakeDownloader>();
        uploader = std::make_shared<FakeUploader>();
        dependencies = SyncDependencies{world->persistence, world->status, world->engine, downloader, uploader};
        makeResolvers();
        level->setFilesPerWriteBatch(4);
        level->setReadsRecordsTogether(together);
        EXPECT_TRUE(resolveLevel(listed));
        CompletionRecorder<APIHierarchyResolver::Result> outcome;
        level->resolve(below, ItemIdentifier(sub->remoteIdentifier()), SyncContext::regularSync,
                       BrowseScope::changedDirectories, WebSocketSubscription{1, home->remoteIdentifier(), true},
                       outcome.completion());
        EXPECT_TRUE(outcome.wait());
        EXPECT_EQ(filesBelow(world->root), onDisk) << "nothing changed on disk";
        EXPECT_EQ(world->linkedRemote(world->root / "a0.txt"), listed[0]->remoteIdentifier());
        EXPECT_EQ(world->linkedRemote(world->root / "placed.txt"), listed[6]->remoteIdentifier());
        EXPECT_EQ(world->linkedRemote(world->root / "Sub" / "b4.txt"), below[4]->remoteIdentifier());
        return tablesOf(*world->persistence);
    };
    const auto shared = secondLoop(true);
    EXPECT_NE(shared, tablesBefore);
    restoreTables(*world->persistence, before);
    ASSERT_EQ(tablesOf(*world->persistence), tablesBefore);
    const auto own = secondLoop(false);
    ASSERT_EQ(shared.size(), own.size());
    for (const auto& [table, rows] : own) {
        EXPECT_EQ(shared.at(table), rows) << table;
    }
}

TEST_F(FileResolverTest, AFileRemovedOrReplacedAfterTheListingIsJudgedAsItIsOnDiskWhenItsTurnComes)
{
    struct Case {
        std::string name;
        /// Done to the file once it is listed, before the level reaches it.
        std::function<void(const fs::path&)> change;
        std::function<void(const ItemWithHash&, const fs::path&)> check;
    };
    const auto replaceWith = [](const std::string& content) {
        return [content](const fs::path& path) {
            const fs::path other = path.parent_path() / ("new-" + path.filename().string());
            writeFile(other, content);
            fs::rename(other, path);
        };
    };
    const std::vector<Case> cases{
        {"removed.txt", [](const fs::path& path) { fs::remove(path); },
         [&](const ItemWithHash& item, const fs::path& path) {
             EXPECT_TRUE(downloadRequested(item, path)) << "fetched again";
         }},
        {"same-again.txt", replaceWith("same-again.txt"),
         [&](const ItemWithHash& item, const fs::path& path) {
             EXPECT_EQ(world->linkedRemote(path), item->remoteIdentifier()) << "the new file adopted";
             EXPECT_EQ(readFile(path), "same-again.txt");
         }},
        {"other-now.txt", replaceWith("another text"),
         [&](const ItemWithHash&, const fs::path& path) {
             EXPECT_EQ(readFile(path.parent_path() / "other-now-konflikt.txt"), "another text");
         }},
    };
    FilesDirectoriesContainer::Items listed;
    for (const auto& c : cases) {
        upload("", c.name, c.name);
        writeFile(world->root / c.name, c.name);
        listed.push_back(metadata("/" + c.name));
    }
    for (const auto& c : cases) {
        c.change(world->root / c.name);
    }
    ASSERT_TRUE(resolveLevel(listed));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        cases[index].check(listed[index], world->root / cases[index].name);
    }
}

TEST_F(FileResolverTest, ACancelInTheMiddleOfARoundKeepsWhatWasAdoptedAndStartsNothingAfter)
{
    FilesDirectoriesContainer::Items listed;
    for (int index = 0; index < 4; ++index) {
        const std::string name = "round-" + std::to_string(index) + ".txt";
        upload("", name, name);
        writeFile(world->root / name, name);
        listed.push_back(metadata("/" + name));
    }
    // Asked once per adopted file, right after its records are stored: the
    // cancel comes while the second file is being adopted.
    int asked = 0;
    uploader->setOnAskedIfUploading([&](const ItemIdentifier&) {
        if (++asked == 2) {
            level->cancel();
        }
    });
    const auto result = resolveLevel(listed);
    uploader->setOnAskedIfUploading(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_EQ(world->linkedRemote(world->root / "round-0.txt"), listed[0]->remoteIdentifier());
    EXPECT_EQ(world->linkedRemote(world->root / "round-1.txt"), listed[1]->remoteIdentifier())
        << "its records were stored before the cancel, and are kept";
    for (const std::string name : {"round-2.txt", "round-3.txt"}) {
        EXPECT_FALSE(world->stored(world->root / name).has_value()) << name << " was started after the cancel";
    }

    ASSERT_TRUE(resolveLevel(listed));
    for (std::size_t index = 0; index < listed.size(); ++index) {
        const std::string name = listed[index]->name();
        EXPECT_EQ(world->linkedRemote(world->root / name), listed[index]->remoteIdentifier()) << name;
        EXPECT_EQ(rowsNamed(*world, "local_item", name), 1) << name;
    }
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(downloader->requestedDownloads().empty());
}

TEST_F(FileResolverTest, AFolderReplacedByALinkWhileItsFilesAreResolvedStopsTheNextFileAtTheLink)
{
    // The files of one folder share the walk to it; the folder becomes a link
    // out of the root while the first file is adopted, and the second one,
    // alike there too, is never read or adopted through it.
    const auto sub = linkedDirectory("sub");
    FilesDirectoriesContainer::Items listed;
    for (const std::string name : {"one.txt", "two.txt"}) {
        upload("/sub", name, "text of " + name);
        writeFile(world->root / "sub" / name, "text of " + name);
        listed.push_back(metadata("/sub/" + name));
    }
    const fs::path outside = world->temp.path() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "two.txt", "text of two.txt");
    uploader->setOnAskedIfUploading([&](const ItemIdentifier&) {
        if (!fs::is_symlink(world->root / "sub")) {
            fs::rename(world->root / "sub", world->root / "sub-moved");
            fs::create_directory_symlink(outside, world->root / "sub");
        }
    });
    CompletionRecorder<APIHierarchyResolver::Result> outcome;
    level->resolve(listed, ItemIdentifier(sub->remoteIdentifier()), SyncContext::regularSync,
                   BrowseScope::changedDirectories, WebSocketSubscription{1, home->remoteIdentifier(), true},
                   outcome.completion());
    ASSERT_TRUE(outcome.wait());
    uploader->setOnAskedIfUploading(nullptr);

    EXPECT_EQ(world->linkedRemote(world->root / "sub-moved" / "one.txt"), listed[0]->remoteIdentifier());
    const auto refused = *world->persistence->fetchNonReadableItem(ItemIdentifier(listed[1]->remoteIdentifier()));
    ASSERT_TRUE(refused) << "the file behind the link is recorded as not synchronised";
    EXPECT_EQ(refused->category(), NonReadableItemCategory::unsupportedItem);
    EXPECT_EQ(*world->persistence->fetchLocalItem(world->id(outside / "two.txt")), std::nullopt);
    EXPECT_FALSE(*world->persistence->fetchRemoteItem(ItemIdentifier(listed[1]->remoteIdentifier())));
    EXPECT_EQ(readFile(outside / "two.txt"), "text of two.txt");
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(downloader->requestedDownloads().empty());
}

TEST_F(FileResolverTest, FilesWaitingForTheirContentHashesAndLinkedFilesInOneRunEachTakeTheirOwnDecision)
{
    // A first sync's first loop: files recorded from disk whose content
    // hashes are not computed yet cannot be compared, and wait for a later
    // loop, whatever their neighbours are. The run's first file writes
    // nothing, so the records its other files look up are read together;
    // the linked files among them keep their own decisions.
    const auto first = fileWithoutContentHash("u0.txt");
    const auto edited = syncedFile("a.txt", "a");
    writeFile(world->root / "a.txt", "a edited");
    storeLocal(world->root / "a.txt", edited->remoteIdentifier());
    const auto second = fileWithoutContentHash("u1.txt");
    upload("", "b.txt", "only on the server");
    const auto waiting = metadata("/b.txt");
    auto remote = *RemoteFileContainer::make(*waiting, PendingTransfer::download);
    ASSERT_TRUE(world->persistence->persist(nullptr, remote.get(), false));
    const auto inStep = syncedFile("d.txt", "d");
    const ItemIdentifier inStepIdentifier = world->id(world->root / "d.txt");
    const auto third = fileWithoutContentHash("u2.txt");
    upload("", "new.txt", "new on the server");
    const auto fresh = metadata("/new.txt");

    ASSERT_TRUE(resolveLevel({first, edited, second, waiting, inStep, third, fresh}));

    for (const auto& item : {first, second, third}) {
        SCOPED_TRACE(item->name());
        const fs::path path = world->root / item->name();
        EXPECT_FALSE(world->linkedRemote(path)) << "not linked before it can be compared";
        EXPECT_FALSE(*world->persistence->fetchRemoteItem(ItemIdentifier(item->remoteIdentifier())));
        EXPECT_FALSE(hasContentHash(path));
        EXPECT_EQ(readFile(path), "text of " + item->name());
    }
    EXPECT_EQ(uploadedNames(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(downloader->requestedDownloads(),
              (std::vector<std::pair<std::string, fs::path>>{{waiting->remoteIdentifier(), world->root / "b.txt"},
                                                             {fresh->remoteIdentifier(), world->root / "new.txt"}}));
    EXPECT_EQ(world->linkedRemote(world->root / "d.txt"), inStep->remoteIdentifier());
    EXPECT_EQ(world->id(world->root / "d.txt"), inStepIdentifier);

    // Once their content hashes are computed, the next loop links them.
    for (const auto& item : {first, second, third}) {
        auto hashed = LocalFileContainer::make(world->root / item->name(), {}, world->root, *world->persistence, true);
        ASSERT_TRUE(hashed && world->persistence->persist(hashed->get(), nullptr, false));
    }
    ASSERT_TRUE(resolveLevel({first, second, third}));
    for (const auto& item : {first, second, third}) {
        SCOPED_TRACE(item->name());
        EXPECT_EQ(world->linkedRemote(world->root / item->name()), item->remoteIdentifier());
    }
    EXPECT_EQ(uploader->uploadCount(), 1U);
    EXPECT_EQ(downloader->requestedDownloads().size(), 2U);
}

TEST_F(FileResolverTest, AFileChangedOnDiskAfterItsRunReadTheRecordsIsJudgedByWhatItsResolutionReads)
{
    // Each file is changed on disk when its turn comes, after the run has
    // read the records of its files together: what its resolution finds on
    // disk is what counts, and the record looked up is the one of the item
    // found there.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::function<void(const ItemWithHash&, const fs::path&)> check;
    };
    // A replacement is written before the run, so that it never takes the
    // inode number, and so the identity, of a file removed meanwhile.
    const fs::path spares = world->temp.path() / "spares";
    fs::create_directories(spares);
    const auto replaceWith = [&spares](const std::string& content) {
        const fs::path spare = spares / std::to_string(std::hash<std::string>{}(content));
        writeFile(spare, content);
        return [spare](const fs::path& path) { fs::rename(spare, path); };
    };
    const std::vector<Case> cases{
        {"removed.txt", [](const fs::path& path) { fs::remove(path); },
         [&](const ItemWithHash& item, const fs::path& path) {
             EXPECT_TRUE(downloadRequested(item, path)) << "fetched again";
         }},
        {"same-again.txt", replaceWith("text of same-again.txt"),
         [&](const ItemWithHash& item, const fs::path& path) {
             EXPECT_EQ(world->linkedRemote(path), item->remoteIdentifier()) << "the new file adopted";
             EXPECT_TRUE(hasContentHash(path));
         }},
        {"other-now.txt", replaceWith("another text"),
         [&](const ItemWithHash&, const fs::path& path) {
             EXPECT_EQ(readFile(path.parent_path() / "other-now-konflikt.txt"), "another text");
         }},
        {"edited.txt", [](const fs::path& path) { writeFile(path, "edited in place"); },
         [&](const ItemWithHash&, const fs::path& path) {
             EXPECT_FALSE(world->linkedRemote(path)) << "its record still waits for its content hash";
             EXPECT_FALSE(hasContentHash(path));
             EXPECT_EQ(readFile(path), "edited in place");
         }},
    };
    FilesDirectoriesContainer::Items listed{fileWithoutContentHash("first.txt")};
    std::map<std::string, std::function<void(const fs::path&)>> changes;
    for (const auto& c : cases) {
        listed.push_back(fileWithoutContentHash(c.name));
        changes[listed.back()->remoteIdentifier()] = c.change;
    }
    level = KvAPIHierarchyResolver::make(
        world->root, dependencies, world->status, world->task,
        std::make_shared<FileResolverMakerWithHook>(factory, [&](const SyncAPIItemWithHash& item) {
            if (const auto found = changes.find(item.remoteIdentifier()); found != changes.end()) {
                found->second(world->root / item.name());
            }
        }));

    ASSERT_TRUE(resolveLevel(listed));
    EXPECT_FALSE(world->linkedRemote(world->root / "first.txt"));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        cases[index].check(listed[index + 1], world->root / cases[index].name);
    }
}

TEST_F(FileResolverTest, FilesWaitingForTheirDownloadAreJudgedInARunAsEachAloneWhateverArrivedMeanwhile)
{
    // A run of files whose downloads wait (their remote rows stored, nothing
    // on disk), read together with a newly listed file and a synced one.
    // Nothing is written for a file that still waits: its download is asked
    // for again and every row of it stays as it was. A file put in its
    // place after the run read the records, at its turn, is compared with
    // the stored hashes like any other.
    const auto waitingDownload = [&](const std::string& name, const std::string& content,
                                     bool serverChangedSince = false) {
        upload("", name, content);
        auto item = metadata("/" + name);
        // The version queued may be an older one of the server's.
        const APIItemWithHash older(item->remoteIdentifier(), item->parentRemoteIdentifier(), item->name(),
                                    item->type(), item->path(), item->size(), item->modificationTime(),
                                    item->nameHash(), std::string(40, 'b'), item->metaHash(), item->metaOnlyHash(),
                                    item->writable(), item->readable(), item->teamfolder());
        auto remote = *RemoteFileContainer::make(serverChangedSince ? older : *item, PendingTransfer::download);
        EXPECT_TRUE(world->persistence->persist(nullptr, remote.get(), false)) << name;
        return item;
    };
    const auto rowsOf = [&](const std::string& remoteIdentifier) {
        auto rows = world->persistence->databasePool()->read([&](platform::Database& db) {
            std::vector<std::vector<platform::DatabaseValue>> values;
            for (const char* statement :
                 {"SELECT * FROM remote_item WHERE id = ?1", "SELECT * FROM local_item WHERE remote_id = ?1",
                  "SELECT * FROM single_level_hash WHERE item_id = ?1 ORDER BY lr, type",
                  "SELECT * FROM multi_level_hash WHERE item_id = ?1 ORDER BY lr, level, block",
                  "SELECT * FROM non_readable_item WHERE remote_id = ?1"}) {
                for (const auto& row : db.fetchAll(statement, remoteIdentifier)) {
                    values.push_back(row.values());
                }
            }
            return values;
        });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::vector<platform::DatabaseValue>>{};
    };

    FilesDirectoriesContainer::Items listed{fileWithoutContentHash("first.txt")};
    const auto waiting = waitingDownload("waiting.txt", "still on its way");
    const auto alsoWaiting = waitingDownload("also-waiting.txt", "on its way too");
    const auto arrived = waitingDownload("arrived.txt", "the server's version");
    const auto editedMeanwhile = waitingDownload("edited-meanwhile.txt", "the server's text", true);
    // Recorded as not synced before (outside the selective sync then): the
    // resolution removes that record.
    const auto formerlyOutside = waitingDownload("formerly-outside.txt", "synced again");
    auto outsideRecord = *NonReadableItem::make(*formerlyOutside, NonReadableItemCategory::selectivelyNotSynced, std::nullopt);
    ASSERT_TRUE(world->persistence->persist(outsideRecord));
    ASSERT_TRUE(isRecordedNonReadable(formerlyOutside->remoteIdentifier()));
    upload("", "new.txt", "only on the server");
    const auto fresh = metadata("/new.txt");
    const auto synced = syncedFile("synced.txt", "in step");
    listed.insert(listed.end(), {waiting, arrived, fresh, alsoWaiting, synced, formerlyOutside, editedMeanwhile});
    const auto waitingRows = rowsOf(waiting->remoteIdentifier());
    const auto alsoWaitingRows = rowsOf(alsoWaiting->remoteIdentifier());
    const auto syncedRows = rowsOf(synced->remoteIdentifier());
    ASSERT_FALSE(waitingRows.empty());

    const std::map<std::string, std::string> putInPlace{{arrived->remoteIdentifier(), "the server's version"},
                                                        {editedMeanwhile->remoteIdentifier(), "a local text"}};
    level = KvAPIHierarchyResolver::make(
        world->root, dependencies, world->status, world->task,
        std::make_shared<FileResolverMakerWithHook>(factory, [&](const SyncAPIItemWithHash& item) {
            if (const auto found = putInPlace.find(item.remoteIdentifier()); found != putInPlace.end()) {
                writeFile(world->root / item.name(), found->second);
            }
        }));
    ASSERT_TRUE(resolveLevel(listed));

    EXPECT_EQ(downloader->requestedDownloads(),
              (std::vector<std::pair<std::string, fs::path>>{
                  {waiting->remoteIdentifier(), world->root / "waiting.txt"},
                  {arrived->remoteIdentifier(), world->root / "arrived.txt"},
                  {fresh->remoteIdentifier(), world->root / "new.txt"},
                  {alsoWaiting->remoteIdentifier(), world->root / "also-waiting.txt"},
                  {formerlyOutside->remoteIdentifier(), world->root / "formerly-outside.txt"},
                  {editedMeanwhile->remoteIdentifier(), world->root / "edited-meanwhile.txt"}}));
    EXPECT_TRUE(rowsOf(waiting->remoteIdentifier()) == waitingRows) << "a row of a waiting file changed";
    EXPECT_TRUE(rowsOf(alsoWaiting->remoteIdentifier()) == alsoWaitingRows) << "a row of a waiting file changed";
    EXPECT_TRUE(rowsOf(synced->remoteIdentifier()) == syncedRows) << "a row of the synced file changed";
    EXPECT_FALSE(fs::exists(world->root / "waiting.txt"));
    EXPECT_FALSE(isRecordedNonReadable(formerlyOutside->remoteIdentifier()));
    // Found in place holding the server's version: recorded again and its
    // waiting download restarted, since the server's version is the stored one.
    EXPECT_EQ(world->linkedRemote(world->root / "arrived.txt"), arrived->remoteIdentifier());
    EXPECT_EQ(readFile(world->root / "arrived.txt"), "the server's version");
    // Found in place holding a text that is neither the stored version nor
    // the server's, which changed since the download was queued: the
    // download's mark goes and the two versions are compared instead: the
    // local text is kept as a copy and the server's version fetched.
    EXPECT_EQ(readFile(world->root / "edited-meanwhile-konflikt.txt"), "a local text");
    EXPECT_EQ(uploadedNames(), std::vector<std::string>{"edited-meanwhile-konflikt.txt"});
}

TEST_F(FileResolverTest, AWaitingFilesFormerNotSyncedRecordGoesWhenEverItWasStoredAndTheRunsRowsEndAlike)
{
    // A run of files whose downloads wait, resolved again by a later loop
    // run. A file recorded as not synced before loses that record however
    // the run learnt of it: stored before the run read its records, or
    // stored after that, just before the file's turn. Resolved once with
    // the run's files sharing their records and once each reading its own,
    // from the same rows: every table ends the same, row for row.
    struct Case {
        const char* name;
        bool storedBefore;
        bool storedAtItsTurn;
    };
    const Case cases[] = {
        {"no record anywhere", false, false},
        {"stored before the run", true, false},
        {"stored after the run read its records", false, true},
    };
    std::vector<ItemWithHash> listed;
    for (const auto* name : {"w0.txt", "w1.txt", "w2.txt", "w3.txt"}) {
        upload("", name, std::string("text of ") + name);
        listed.push_back(metadata(std::string("/") + name));
        auto remote = *RemoteFileContainer::make(*listed.back(), PendingTransfer::download);
        ASSERT_TRUE(world->persistence->persist(nullptr, remote.get(), false)) << name;
    }
    const auto& formerlyOutside = listed[2];
    const auto storeOutside = [&] {
        auto record = *NonReadableItem::make(*formerlyOutside, NonReadableItemCategory::selectivelyNotSynced,
                                             std::nullopt);
        ASSERT_TRUE(world->persistence->persist(record));
    };
    const auto base = snapshotTables(*world->persistence);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::vector<std::string>> ended[2];
        for (const bool together : {true, false}) {
            restoreTables(*world->persistence, base);
            if (c.storedBefore) {
                storeOutside();
            }
            downloader = std::make_shared<FakeDownloader>();
            dependencies = SyncDependencies{world->persistence, world->status, world->engine, downloader, uploader};
            makeResolvers();
            level = KvAPIHierarchyResolver::make(
                world->root, dependencies, world->status, world->task,
                std::make_shared<FileResolverMakerWithHook>(factory, [&](const SyncAPIItemWithHash& item) {
                    if (c.storedAtItsTurn && item.remoteIdentifier() == formerlyOutside->remoteIdentifier()) {
                        storeOutside();
                    }
                }));
            level->setReadsRecordsTogether(together);
            ASSERT_TRUE(resolveLevel({listed.begin(), listed.end()}));
            std::vector<std::pair<std::string, fs::path>> expected;
            for (const auto& item : listed) {
                expected.emplace_back(item->remoteIdentifier(), world->root / item->name());
            }
            EXPECT_EQ(downloader->requestedDownloads(), expected) << "each waiting file is asked for again";
            EXPECT_FALSE(isRecordedNonReadable(formerlyOutside->remoteIdentifier())) << together;
            ended[together ? 0 : 1] = tablesOf(*world->persistence);
        }
        ASSERT_EQ(ended[0].size(), ended[1].size());
        for (const auto& [table, rows] : ended[1]) {
            EXPECT_EQ(ended[0].at(table), rows) << table;
        }
    }
}

} // namespace
} // namespace korvana::sync
