// Resolving one listed directory against the service emulator, a real sync
// root and a real sync database, with the engine's own resolver factory,
// selective-sync handler and ignore rules.

#include "host/HostSyncAPICommunicator.h"
#include "support/ItemValues.h"
#include "support/CompletionRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/resolver/APIDirectoryResolver.h>
#include <KorvanaSync/resolver/KvAPIItemResolverFactory.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <variant>

namespace korvana::sync {
namespace {

using testing::sampleServerDate;

namespace fs = std::filesystem;
using namespace testing;
using ItemPointer = std::shared_ptr<const SyncAPIItemWithHash>;
using DirectoryResult = APIItemResolverFactory::DirectoryResolver::Result;


/// The host's operations over the emulator, decorated for tests: directory
/// renames can be held back until the test releases them, and a listing can
/// carry extra items the server never had (names no server should send).
class TestHost final : public HostSyncAPICommunicator {
public:
    // Even while renames are held, the request goes to the server at once; what is kept back is
    // the answer. A test can therefore see the new name on the server while the caller still waits
    // for its completion.
    void renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                         std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override
    {
        // The flag is read when the rename is requested, so setting it has no effect on a rename
        // already passed on. It must be set before the resolver starts.
        if (!holdRenames.load()) {
            HostSyncAPICommunicator::renameDirectory(forRemoteIdentifier, withName, parentModifiedTime, onExist,
                                                     std::move(completion));
            return;
        }
        // The callback captures `this` and writes to the host's fields, so the host has to outlive
        // the request.
        HostSyncAPICommunicator::renameDirectory(
            forRemoteIdentifier, withName, parentModifiedTime, onExist,
            [this, completion = std::move(completion)](common::Result<ItemPointer, SyncAPIError> answer) {
                std::lock_guard lock(mutex_);
                // There is a single slot. A second held rename would replace the first one, whose
                // completion would then not run, so a test holds one rename at a time and releases
                // it before the next.
                held_ = [completion, answer] { completion(answer); };
            });
    }
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        std::vector<ItemWithHashPointer> extra;
        {
            std::lock_guard lock(mutex_);
            // The extras are copied under the lock, so the callback below works on its own list
            // and needs neither the map nor the mutex. For a directory without extras, operator[]
            // adds an empty list, which leaves the listing as it came.
            extra = extraListed_[remoteIdentifier];
        }
        HostSyncAPICommunicator::contentOfDirectory(
            remoteIdentifier, [extra, completion = std::move(completion)](
                                  common::Result<std::vector<ItemWithHashPointer>, SyncAPIError> answer) {
                // The server's failure is replaced with an empty listing only when there are
                // extras for this directory. With "h-escape", which the server doesn't know, the
                // answer becomes the one item "inner"; for an unknown directory without extras the
                // error goes through unchanged.
                if (!answer && !extra.empty()) {
                    answer = std::vector<ItemWithHashPointer>{}; // a directory only the test knows
                }
                if (answer) {
                    answer->insert(answer->end(), extra.begin(), extra.end());
                }
                completion(std::move(answer));
            });
    }

    bool hasHeldRename() const
    {
        // The slot is filled in the rename's completion and polled by the test, so reading it
        // takes the same lock as writing it.
        std::lock_guard lock(mutex_);
        return held_ != nullptr;
    }
    void release()
    {
        std::function<void()> held;
        {
            std::lock_guard lock(mutex_);
            // Taking the completion out and clearing the slot in one step under the lock means a
            // second release() finds nothing and does nothing.
            held = std::exchange(held_, nullptr);
        }
        // The completion runs after the lock is gone. It may lead straight to another held rename,
        // which takes this same non-recursive mutex and would deadlock if release() still owned
        // it.
        if (held) {
            held();
        }
    }
    /// Listings of the directory carry `item` after the server's own items.
    void addToListing(const std::string& parentRemoteIdentifier, ItemWithHashPointer item)
    {
        std::lock_guard lock(mutex_);
        extraListed_[parentRemoteIdentifier].push_back(std::move(item));
    }

    // Atomic because the test flips it outside the mutex while renameDirectory reads it without
    // locking.
    std::atomic<bool> holdRenames{false};

private:
    mutable std::mutex mutex_;
    // Null while no rename answer is waiting, which is what hasHeldRename() tests.
    std::function<void()> held_;
    // Keyed by the remote identifier of the listed directory, not by its path.
    std::map<std::string, std::vector<ItemWithHashPointer>> extraListed_;
};

// Joins the emulator's server, the test host in front of it and a world holding the root on disk,
// the database and the engine. Tests prepare a state through the helpers, then resolve one
// directory with resolve() or makeResolver(), or a whole level with resolveLevel(), and afterwards
// compare server, disk and records.
class DirectoryResolverTest : public api::testing::EmulatorFixture {
protected:
    // The order matters: the emulator must run before the host is asked for the home directory,
    // and the root must be linked to that directory before the resolvers built from the world are
    // used.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        auto home = metadata("");
        // The home item is dereferenced right below, so the setup ends here if the server didn't
        // answer.
        ASSERT_TRUE(home.has_value()) << home.error().description();
        homeId = (*home)->remoteIdentifier();
        world->storeLinked(world->root, **home);
        ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(world->status, world->root, world->persistence);
        selective = std::make_shared<SelectiveSyncHandler>(world->root, ignoreDecider);
        // Everything below the home directory is selected by default. Tests that narrow this
        // through the same handler affect the factory's resolvers as well, because both hold the
        // same shared object.
        selective->refreshSubscriptions({SubscribableItem("/", true)});
        SyncDependencies dependencies{world->persistence, world->status, world->engine, downloader, uploader};
        factory = std::make_shared<KvAPIItemResolverFactory>(dependencies, selective, ignoreDecider, world->task);
        hierarchy = KvAPIHierarchyResolver::make(world->root, dependencies, world->status, world->task, factory);
    }
    void TearDown() override
    {
        // Torn down in the reverse order of SetUp: first the resolvers, then the world whose parts
        // they were given, and last the emulator behind it.
        hierarchy.reset();
        factory.reset();
        world.reset();
        EmulatorFixture::TearDown();
    }

    template <class T, class Call>
    common::Result<T, SyncAPIError> await(Call call)
    {
        // Turns a completion-based call into a blocking one. The recorder lives on this stack
        // frame, so the wait has to come before the return; the call must not let its completion
        // fire later than that.
        CompletionRecorder<common::Result<T, SyncAPIError>> recorder;
        call(recorder.completion());
        return recorder.wait();
    }
    /// The server's item at `path` ("" is the home directory), as a listing
    /// brings it: also stored among the listed items.
    common::Result<ItemPointer, SyncAPIError> metadata(const std::string& path)
    {
        // This only asks the server. Storing the item in the database happens in listed(), so code
        // that must leave the records alone, such as serverHas(), builds on this call directly.
        return await<ItemPointer>(
            [&](auto done) { host->itemMetadata(SyncAPIItemIdentifier::path(path), std::move(done)); });
    }
    ItemPointer listed(const std::string& path)
    {
        auto item = metadata(path);
        // EXPECT lets the helper go on, so the null return below is still needed. The streamed
        // text is evaluated only when the check fails, so error() isn't called on a successful
        // result.
        EXPECT_TRUE(item.has_value()) << path << ": " << item.error().description();
        if (!item) {
            return nullptr;
        }
        // The item is a snapshot of the server's flags, name and hashes at this moment. After
        // setItemFlags or a rename, call listed() again; a pointer obtained earlier still shows
        // the former state.
        EXPECT_TRUE(world->persistence->persist(APIItemWithHash(**item)));
        return *item;
    }
    // Every failure of the request counts as absent, not just a missing item.
    bool serverHas(const std::string& path) { return metadata(path).has_value(); }
    /// Creates the directory "/<path>" on the server behind the engine's back.
    ItemPointer serverDirectory(const std::string& path)
    {
        // The leading slash makes the parent test work: "Docs" becomes "/Docs" with parent "/", so
        // homeId is used, while "Docs/Sub" becomes "/Docs/Sub" with parent "/Docs", whose
        // identifier is looked up. The parent must already be on the server, because the lookup's
        // result is dereferenced.
        const fs::path full("/" + path);
        std::string parent = homeId;
        if (full.parent_path() != "/") {
            parent = listed(full.parent_path().string())->remoteIdentifier();
        }
        // With SyncItemExistBehavior::error a name already taken fails the helper's check instead
        // of passing unnoticed, so each test has to use fresh names.
        auto created = await<SyncAPICommunicator::ItemPointer>([&](auto done) {
            host->createDirectory(full.filename().string(), parent, sampleServerDate, sampleServerDate,
                                  SyncItemExistBehavior::error, std::move(done));
        });
        EXPECT_TRUE(created.has_value()) << path << ": " << created.error().description();
        // The item is read again rather than taken from the creation's answer, so that callers get
        // it as a listing shows it and the database holds it too.
        return listed(full.string());
    }

    /// Stores the directory at `path` as synced with `server`: both records,
    /// the server's time on disk and the given content hashes (the server's
    /// by default).
    void storeSynced(const fs::path& path, const SyncAPIItemWithHash& listedItem,
                     std::optional<std::string> localHash = std::nullopt,
                     std::optional<std::string> remoteHash = std::nullopt)
    {
        // Creates missing parents as well and accepts a directory that is already there.
        fs::create_directories(path);
        auto local = *LocalDirectoryContainer::make(
            path, {ItemIdentifier(listedItem.remoteIdentifier()), listedItem.modificationTime()}, world->root);
        // Unless overridden, both records carry the listed hash and the listed time, so resolving
        // the same item afterwards finds no difference. A test passes a hash to create exactly one
        // kind of difference.
        local->setTopLevelContentHash(std::make_shared<DirectoryContentHash>(DirectoryContentHash::fromStored(
            local->item().identifier(), HashLocation::local, localHash.value_or(listedItem.topLevelContentHash()))));
        auto remote = RemoteDirectoryContainer::make(listedItem, PendingTransfer::none);
        if (remoteHash) {
            // To change the stored content hash, the item is rebuilt with all its other fields
            // copied from the listed one. Otherwise the resolver could react to a difference the
            // test didn't intend.
            auto plain = APIItemWithHash(listedItem.remoteIdentifier(), listedItem.parentRemoteIdentifier(), listedItem.name(),
                                         listedItem.type(), listedItem.path(), listedItem.size(), listedItem.modificationTime(),
                                         listedItem.nameHash(), *remoteHash, listedItem.metaHash(), listedItem.metaOnlyHash(),
                                         listedItem.writable(), listedItem.readable(), listedItem.teamfolder());
            remote = RemoteDirectoryContainer::make(plain, PendingTransfer::none);
        }
        // An ASSERT in a helper leaves only the helper; the calling test carries on and will
        // usually fail at its own checks.
        ASSERT_TRUE(world->persistence->persist(local.get(), remote.get(), false));
    }
    /// A local rename as the local-change side records it: the record follows
    /// the disk and keeps its link and content hash.
    void renameLocally(const fs::path& from, const fs::path& to, const SyncAPIItemWithHash& listedItem)
    {
        // The hash is fetched while `from` still names the directory, since the identity is looked
        // up by path. The stored record is dereferenced, so storeSynced() or similar must have run
        // before.
        const auto hash = (*world->persistence->fetchLocalDirectoryContainer(world->id(from)))->topLevelContentHashValue();
        fs::rename(from, to);
        auto local = *LocalDirectoryContainer::make(
            to, {ItemIdentifier(listedItem.remoteIdentifier()), listedItem.modificationTime()}, world->root);
        // The new record starts without a content hash, so the earlier one is put back. A record
        // that had none gets an empty string.
        local->setTopLevelContentHash(std::make_shared<DirectoryContentHash>(
            DirectoryContentHash::fromStored(local->item().identifier(), HashLocation::local, hash.value_or(""))));
        // Only the local record is passed. The remote record isn't rewritten and still has the
        // former name, and this disagreement is what the resolver reads as a local rename.
        ASSERT_TRUE(world->persistence->persist(local.get(), nullptr, false));
    }

    // Hands out the resolver itself, so that a test can call cancel() while resolve() is still
    // under way. resolve() below keeps its resolver to itself and returns only the outcome.
    std::shared_ptr<KvAPIDirectoryResolver> makeResolver(const ItemPointer& item)
    {
        auto url = hierarchy->createLocalURL(*item);
        EXPECT_TRUE(url.has_value());
        // If no local URL could be made, the check above has already failed the test; the root
        // merely lets the construction go on.
        auto made = KvAPIDirectoryResolver::make({item, url.value_or(world->root), world->root}, world->status,
                                                 {world->persistence, world->status, world->engine, downloader, uploader},
                                                 selective, ignoreDecider);
        EXPECT_TRUE(made.has_value());
        return made.value_or(nullptr);
    }
    /// Resolves the listed directory the way the level does: its local URL
    /// from the level resolver, its resolver from the factory.
    DirectoryResult resolve(const ItemPointer& item)
    {
        auto url = hierarchy->createLocalURL(*item);
        // A failure to derive the URL or to make the resolver is returned as the outcome, so tests
        // see it in the same form as a failure of the resolving itself.
        if (!url) {
            return std::unexpected(url.error());
        }
        auto resolver = factory->makeDirectoryResolver({item, *url, world->root});
        if (!resolver) {
            return std::unexpected(resolver.error());
        }
        CompletionRecorder<DirectoryResult> outcome;
        (*resolver)->resolve(item, outcome.completion());
        // Waiting here keeps the resolver alive until its completion has run.
        return outcome.wait();
    }

    /// The server's children of a directory through the engine, stored as
    /// the listing step stores them.
    FilesDirectoriesContainer::Items listLevel(const std::string& parentRemoteIdentifier)
    {
        // Goes through the engine, which sits on the test host, so items added with addToListing()
        // arrive here together with the server's own.
        auto answer = await<std::vector<ItemPointer>>([&](auto done) {
            world->engine->contentOfDirectory(parentRemoteIdentifier, std::move(done));
        });
        EXPECT_TRUE(answer.has_value()) << answer.error().description();
        FilesDirectoriesContainer::Items items;
        for (const auto& item : answer.value_or(std::vector<ItemPointer>{})) {
            (void)world->persistence->persist(APIItemWithHash(*item));
            // The item joins the level whether or not storing it succeeded, so an odd name still
            // reaches the resolver even if the database should refuse it.
            items.push_back(item);
        }
        return items;
    }
    /// Lists and resolves one level; the remote identifiers to list next.
    std::vector<std::string> resolveLevel(const std::string& parentRemoteIdentifier,
                                          BrowseScope scope = BrowseScope::changedDirectories)
    {
        CompletionRecorder<APIHierarchyResolver::Result> outcome;
        // The level is listed and stored first, then handed over as a whole together with its
        // parent's identifier. The parent has to exist on disk by then, so tests resolve levels
        // from the top down.
        hierarchy->resolve(listLevel(parentRemoteIdentifier), ItemIdentifier(parentRemoteIdentifier),
                           SyncContext::regularSync, scope, WebSocketSubscription{1, homeId, true},
                           outcome.completion());
        const auto result = outcome.wait();
        EXPECT_TRUE(result.has_value()) << result.error().description();
        std::vector<std::string> next;
        // A failed level yields an empty list after the check above has reported it.
        for (const auto& identifier : result.value_or(std::vector<ItemIdentifier>{})) {
            next.push_back(identifier.string());
        }
        // Sorted so that tests can compare the identifiers without relying on the order in which
        // directories finish; the expected lists have to be sorted the same way.
        std::ranges::sort(next);
        return next;
    }
    /// Every directory below the root on disk, as root-relative paths.
    std::set<std::string> localDirectories()
    {
        std::set<std::string> found;
        for (auto it = fs::recursive_directory_iterator(world->root); it != fs::recursive_directory_iterator(); ++it) {
            // The link test must come first because is_directory() follows links: a link to a
            // directory would otherwise be counted as a directory of the root.
            if (it->is_symlink()) {
                it.disable_recursion_pending();
            } else if (it->is_directory()) {
                found.insert(it->path().lexically_relative(world->root).string());
            }
        }
        return found;
    }

    // A failed read and a missing record both come back as empty, so an EXPECT_FALSE on the result
    // doesn't tell them apart.
    std::optional<NonReadableItem> nonReadable(const std::string& id)
    {
        return world->persistence->fetchNonReadableItem(ItemIdentifier(id)).value_or(std::nullopt);
    }
    // As with nonReadable(), a database error looks like a missing record: both give null.
    std::shared_ptr<RemoteDirectoryContainer> storedRemote(const std::string& id)
    {
        return world->persistence->fetchRemoteDirectoryContainer(ItemIdentifier(id)).value_or(nullptr);
    }

    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    // The home directory's remote identifier, set in SetUp; it is the parent of every top-level
    // directory the tests create on the server.
    std::string homeId;
    // Records the requested downloads, which is how a test can check that a file of the level was
    // queued and for which destination.
    std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::shared_ptr<KvLocalItemIgnoreDecider> ignoreDecider;
    std::shared_ptr<SelectiveSyncHandler> selective;
    std::shared_ptr<KvAPIItemResolverFactory> factory;
    std::shared_ptr<KvAPIHierarchyResolver> hierarchy;
};

using ExpectedBrowse = std::variant<DirectoryBrowseAction, SyncResolverError::Kind>;

// Both overloads of text() produce the same form, so an expected row and a real result compare as
// plain strings and a mismatch reads well in the log. For failures only the kind takes part, for
// example "failure " followed by its name, not the description.
std::string text(const ExpectedBrowse& expected)
{
    if (const auto* action = std::get_if<DirectoryBrowseAction>(&expected)) {
        return std::string(toString(*action));
    }
    return "failure " + std::string(toString(std::get<SyncResolverError::Kind>(expected)));
}

std::string text(const DirectoryResult& result)
{
    return result ? std::string(toString(*result)) : "failure " + std::string(toString(result.error().kind()));
}

/// The server keeps names unique in a directory with or without regard to
/// letter case.
class DirectoryResolverCaseTest : public DirectoryResolverTest, public ::testing::WithParamInterface<bool> {};

// The rows run one after another on the same server, root and database. Each therefore uses
// directory names of its own, and a row that changes something shared, such as the subscriptions
// or an ongoing request, puts it back in its check.
TEST_P(DirectoryResolverCaseTest, DecisionSummary)
{
    // Set before the first directory is created, so that all names in the table are subject to the
    // same rule.
    server.setCaseInsensitiveNames(GetParam());
    const fs::path& root = world->root;
    struct Row {
        // Shown through SCOPED_TRACE in front of failures, since all rows share one test body.
        std::string situation;
        /// Prepares the server, the disk and the database; returns the listed item.
        std::function<ItemPointer()> prepare;
        ExpectedBrowse expected;
        // May be null when the returned action alone tells the cases apart.
        std::function<void(const SyncAPIItemWithHash&)> check;
    };
    // Building the table runs none of the lambdas. Each preparation runs just before its own
    // resolve, so a row sees what earlier rows left behind but nothing of later ones.
    const std::vector<Row> rows{
        {"parent directory missing on disk, even when not readable",
         [&] {
             // "Gone" is created on the server but not on disk, and the child is unreadable too.
             // The missing parent has to win: with the readability test first, a record would be
             // written and the stop would be a hard one.
             serverDirectory("Gone");
             serverDirectory("Gone/Child");
             server.setItemFlags(userId, "/Gone/Child", {.readable = false});
             return listed("/Gone/Child");
         },
         DirectoryBrowseAction::overridableStop,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_FALSE(nonReadable(item.remoteIdentifier()));
             EXPECT_FALSE(storedRemote(item.remoteIdentifier()));
         }},
        {"not readable, not on disk: recorded",
         [&] {
             serverDirectory("Unreadable");
             // The flag has to be set before listed(), because the resolver judges the item it is
             // given, and that one is a snapshot.
             server.setItemFlags(userId, "/Unreadable", {.readable = false});
             return listed("/Unreadable");
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash& item) {
             ASSERT_TRUE(nonReadable(item.remoteIdentifier()));
             EXPECT_EQ(nonReadable(item.remoteIdentifier())->category(), NonReadableItemCategory::nonReadableRemotely);
             EXPECT_FALSE(fs::exists(root / "Unreadable"));
         }},
        {"not readable, on disk: nothing recorded",
         [&] {
             serverDirectory("UnreadableHere");
             server.setItemFlags(userId, "/UnreadableHere", {.readable = false});
             // The existing directory is the only change from the row before. It keeps the result
             // at a hard stop but prevents the record.
             fs::create_directory(root / "UnreadableHere");
             return listed("/UnreadableHere");
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash& item) { EXPECT_FALSE(nonReadable(item.remoteIdentifier())); }},
        {"read-only outside the user's area",
         [&] {
             serverDirectory("System");
             server.setItemFlags(userId, "/System", {.writable = false});
             auto item = listed("/System");
             // The writable flag alone isn't what this row is about: the status delegate must also
             // place the path outside the user's area. The test without a delegate further down
             // resolves such a directory normally.
             world->status->markOutsideUserArea(item->path());
             return item;
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_TRUE(nonReadable(item.remoteIdentifier()));
             EXPECT_FALSE(fs::exists(root / "System"));
         }},
        {"outside selective sync",
         [&] {
             // Only "/Chosen" remains selected, so "/Elsewhere" falls outside although it is
             // readable and its parent is there.
             selective->refreshSubscriptions({SubscribableItem("/Chosen", true)});
             serverDirectory("Elsewhere");
             return listed("/Elsewhere");
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash& item) {
             // Restores the full selection before any check that could leave the lambda early; the
             // following rows need it.
             selective->refreshSubscriptions({SubscribableItem("/", true)});
             ASSERT_TRUE(nonReadable(item.remoteIdentifier()));
             EXPECT_EQ(nonReadable(item.remoteIdentifier())->category(), NonReadableItemCategory::selectivelyNotSynced);
             EXPECT_FALSE(fs::exists(root / "Elsewhere"));
         }},
        {"request in flight for the remote identity only",
         [&] {
             auto item = serverDirectory("Busy");
             // The pair is registered with a local identifier that belongs to nothing here, so a
             // hit can come only from the remote identifier.
             world->registry->registerOngoingRequest(ItemIdentifier("not-this-one"), ItemIdentifier(item->remoteIdentifier()));
             return item;
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash& item) {
             // Removed with the same pair it was registered with, so that the request doesn't
             // outlast the row.
             world->registry->removeOngoingRequest(ItemIdentifier("not-this-one"), ItemIdentifier(item.remoteIdentifier()));
             EXPECT_FALSE(fs::exists(root / "Busy"));
         }},
        {"local record marked for deletion: deleted on the server",
         [&] {
             auto item = serverDirectory("Doomed");
             storeSynced(root / "Doomed", *item);
             auto local = *world->stored(root / "Doomed");
             // The mark is set on a fully synced directory, so the hard stop comes from the mark
             // and not from a missing record or a difference.
             EXPECT_TRUE(world->persistence->markLocalItemForDeletion(local));
             return item;
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_FALSE(serverHas("/Doomed"));
             EXPECT_FALSE(storedRemote(item.remoteIdentifier()));
         }},
        {"linked to a clashing sibling, outside selective sync",
         [&] {
             // The local "Twin" belongs to the stored sibling; the listed
             // directory's own subscription already names that sibling.
             auto sibling = std::make_shared<APIItemWithHash>("r-twin-a", homeId, "Twin", ItemType::directory, "/Twin",
                                                              std::nullopt, sampleServerDate, "nh", "ch", "mh", std::nullopt,
                                                              true, true, false);
             fs::create_directory(root / "Twin");
             // Three things make the sibling a clash: the directory on disk, its link to
             // "r-twin-a", and the sibling stored as a listed item. The listed "r-twin-b" shares
             // its name and path but not its identifier.
             world->storeLinked(root / "Twin", *sibling);
             EXPECT_TRUE(world->persistence->persist(*sibling));
             selective->refreshSubscriptions({SubscribableItem("/Twin", true, "r-twin-a")});
             return std::make_shared<APIItemWithHash>("r-twin-b", homeId, "Twin", ItemType::directory, "/Twin",
                                                      std::nullopt, sampleServerDate, "nh", "ch", "mh", std::nullopt, true,
                                                      true, false);
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash& item) {
             selective->refreshSubscriptions({SubscribableItem("/", true)});
             ASSERT_TRUE(nonReadable(item.remoteIdentifier()));
             // The record points at the local directory that occupies the name, which stays linked
             // to the sibling.
             EXPECT_EQ(nonReadable(item.remoteIdentifier())->localIdentifier(), world->id(root / "Twin"));
             EXPECT_EQ(world->linkedRemote(root / "Twin"), "r-twin-a");
         }},
        {"linked to a clashing sibling, inside selective sync: a second directory",
         [&] {
             auto sibling = std::make_shared<APIItemWithHash>("r-pair-a", homeId, "Pair", ItemType::directory, "/Pair",
                                                              std::nullopt, sampleServerDate, "nh", "ch", "mh", std::nullopt,
                                                              true, true, false);
             fs::create_directory(root / "Pair");
             // Same clash as in the row before, but the subscription to "/" still covers the
             // listed item, so it gets a directory of its own instead of a record.
             world->storeLinked(root / "Pair", *sibling);
             EXPECT_TRUE(world->persistence->persist(*sibling));
             return std::make_shared<APIItemWithHash>("r-pair-b", homeId, "Pair", ItemType::directory, "/Pair",
                                                      std::nullopt, sampleServerDate, "nh", "ch", "mh", std::nullopt, true,
                                                      true, false);
         },
         DirectoryBrowseAction::browseChildren,
         [&](const SyncAPIItemWithHash& item) {
             // The name "Pair" is taken, so the first conflict name is expected, and the link goes
             // to that second directory.
             const fs::path second = root / LocalItem::conflictName("Pair", 1);
             ASSERT_TRUE(fs::is_directory(second));
             EXPECT_EQ(world->linkedRemote(second), item.remoteIdentifier());
             EXPECT_TRUE(fs::is_directory(root / "Pair")) << "the sibling's directory stays";
             const auto events = world->status->events();
             ASSERT_FALSE(events.empty());
             // Events pile up over the rows of the table, so only the latest one is looked at.
             EXPECT_EQ(events.back().kind(), SyncEvent::Kind::localItemRenamedDueToNameConflict);
             const auto remote = storedRemote(item.remoteIdentifier());
             ASSERT_TRUE(remote);
             EXPECT_FALSE(remote->topLevelContentHashValue()) << "made from the plain fields";
         }},
        {"local record not yet linked: linked with the listed hashes",
         [&] {
             auto item = serverDirectory("Loose");
             fs::create_directory(root / "Loose");
             // Stores the local record without a link, so all the resolver has to do is connect it
             // to the listed item. Unlike "Pair" above and "Fresh" below, the remote record then
             // does carry the listed content hash.
             world->storeLocal(root / "Loose");
             return item;
         },
         DirectoryBrowseAction::browseChildren,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_EQ(world->linkedRemote(root / "Loose"), item.remoteIdentifier());
             const auto remote = storedRemote(item.remoteIdentifier());
             ASSERT_TRUE(remote);
             EXPECT_EQ(remote->topLevelContentHashValue(), item.topLevelContentHash());
         }},
        {"local record linked to a vanished remote item: relinked",
         [&] {
             auto item = serverDirectory("Relinked");
             fs::create_directory(root / "Relinked");
             // In contrast to the "Twin" and "Pair" rows, "r-stale" isn't stored as a listed item.
             // That makes it a vanished link rather than a clashing sibling, so the directory is
             // relinked in place and the stale remote record goes.
             world->storeLinked(root / "Relinked",
                                APIItemWithHash("r-stale", homeId, "Relinked", ItemType::directory, "/Relinked",
                                                std::nullopt, sampleServerDate, "nh", "ch", "mh", std::nullopt, true, true,
                                                false));
             return item;
         },
         DirectoryBrowseAction::browseChildren,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_EQ(world->linkedRemote(root / "Relinked"), item.remoteIdentifier());
             EXPECT_FALSE(storedRemote("r-stale"));
         }},
        {"no records, nothing on disk: created",
         [&] { return serverDirectory("Fresh"); },
         DirectoryBrowseAction::browseChildren,
         [&](const SyncAPIItemWithHash& item) {
             ASSERT_TRUE(fs::is_directory(root / "Fresh"));
             EXPECT_EQ(world->linkedRemote(root / "Fresh"), item.remoteIdentifier());
             const auto remote = storedRemote(item.remoteIdentifier());
             ASSERT_TRUE(remote);
             EXPECT_FALSE(remote->topLevelContentHashValue()) << "made from the plain fields";
             // The new directory takes over the server's time, so the next comparison doesn't see
             // a local change in it.
             EXPECT_EQ(world->stored(root / "Fresh")->modificationTime(), item.modificationTime());
         }},
        {"remote record, nothing on disk: created",
         [&] {
             auto item = serverDirectory("Stored");
             auto remote = RemoteDirectoryContainer::make(*item, PendingTransfer::none);
             // Passing null for the local record stores the remote side alone, as if the directory
             // had been known but never made on this disk.
             EXPECT_TRUE(world->persistence->persist(nullptr, remote.get(), false));
             return item;
         },
         DirectoryBrowseAction::browseChildren,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_EQ(world->linkedRemote(root / "Stored"), item.remoteIdentifier());
         }},
        {"remote record, on disk and ignored: local record rebuilt",
         [&] {
             auto item = serverDirectory("Ignored");
             fs::create_directory(root / "Ignored");
             // The directory is on disk and has no local record, like "Occupied" below. The remote
             // record and the ignored name are what turn the hard stop into a rebuilt local
             // record.
             world->status->ignoreName("Ignored");
             auto remote = RemoteDirectoryContainer::make(*item, PendingTransfer::none);
             EXPECT_TRUE(world->persistence->persist(nullptr, remote.get(), false));
             return item;
         },
         DirectoryBrowseAction::browseChildren,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_EQ(world->linkedRemote(root / "Ignored"), item.remoteIdentifier());
         }},
        {"on disk without a local record otherwise",
         [&] {
             auto item = serverDirectory("Occupied");
             // No remote record and no ignore rule here, so the resolver leaves the directory
             // alone and writes no record for it.
             fs::create_directory(root / "Occupied");
             return item;
         },
         DirectoryBrowseAction::hardStop,
         [&](const SyncAPIItemWithHash&) { EXPECT_FALSE(world->stored(root / "Occupied")); }},
        {"both records, no differences",
         [&] {
             auto item = serverDirectory("Calm");
             // Names, times and hashes agree on both sides, so there is nothing to do below
             // either. The stop is the overridable kind, not the hard one used for excluded items.
             storeSynced(root / "Calm", *item);
             return item;
         },
         DirectoryBrowseAction::overridableStop, nullptr},
        {"both records, the server's content changed",
         [&] {
             auto item = serverDirectory("Growing");
             // The local hash stays at the listed value while the stored remote one is set to
             // forty ones. The listed hash no longer matches the stored record, and this alone
             // turns the stop of "Calm" into browsing.
             storeSynced(root / "Growing", *item, std::nullopt, std::string(40, '1'));
             return item;
         },
         DirectoryBrowseAction::browseChildren, nullptr},
        {"both records, a sync error recorded",
         [&] {
             auto item = serverDirectory("Faulty");
             storeSynced(root / "Faulty", *item);
             // The hashes agree as in "Calm"; the recorded error is what makes the resolver browse
             // the children again.
             EXPECT_TRUE(world->persistence->propagateErrorStatus(world->id(root / "Faulty"),
                                                                  SyncError(SyncError::Kind::itemIsReadonlyOnRemote)));
             return item;
         },
         DirectoryBrowseAction::browseChildren, nullptr},
        {"both records, renamed on the server: applied locally",
         [&] {
             auto item = serverDirectory("Before");
             storeSynced(root / "Before", *item);
             auto renamed = await<SyncAPICommunicator::ItemPointer>([&](auto done) {
                 // Renamed through the host directly, so disk and records still say "Before". The
                 // item is then listed again under its new path, because the resolver needs the
                 // new name.
                 host->renameDirectory(item->remoteIdentifier(), "After", std::nullopt, SyncItemExistBehavior::error,
                                       std::move(done));
             });
             EXPECT_TRUE(renamed.has_value());
             return listed("/After");
         },
         DirectoryBrowseAction::overridableStop,
         [&](const SyncAPIItemWithHash& item) {
             EXPECT_TRUE(fs::is_directory(root / "After"));
             EXPECT_FALSE(fs::exists(root / "Before"));
             EXPECT_EQ(world->linkedRemote(root / "After"), item.remoteIdentifier());
         }},
        {"both records, renamed locally: applied on the server after a fresh read",
         [&] {
             auto item = serverDirectory("Mine");
             storeSynced(root / "Mine", *item);
             renameLocally(root / "Mine", root / "Ours", *item);
             // The listed item was read before the local rename, so the listing and the stored
             // remote record both still say "Mine"; the difference lies on the local side.
             return item;
         },
         DirectoryBrowseAction::overridableStop,
         [&](const SyncAPIItemWithHash&) {
             EXPECT_TRUE(serverHas("/Ours"));
             EXPECT_FALSE(serverHas("/Mine"));
         }},
        {"both records, renamed locally with an empty stored content: pushed, browsing skipped",
         [&] {
             auto item = serverDirectory("Skipper");
             // The two stored hashes differ from each other, which might suggest browsing.
             // Together with the local rename the outcome is nevertheless a stop, once the new
             // name has been pushed.
             storeSynced(root / "Skipper", *item, std::string(40, '1'), std::string(40, '0'));
             renameLocally(root / "Skipper", root / "Skipped", *item);
             return item;
         },
         DirectoryBrowseAction::overridableStop,
         [&](const SyncAPIItemWithHash&) { EXPECT_TRUE(serverHas("/Skipped")); }},
        {"both records, renamed locally under a read-only parent: reverted",
         [&] {
             serverDirectory("Locked");
             auto inner = serverDirectory("Locked/Inner");
             // "Locked" becomes read-only only after "Inner" has been made in it, and is then
             // listed again so that its stored record carries the flag. The renamed item itself
             // stays writable, in contrast to "Frozen" below.
             server.setItemFlags(userId, "/Locked", {.writable = false});
             storeSynced(root / "Locked", *listed("/Locked"));
             storeSynced(root / "Locked" / "Inner", *inner);
             renameLocally(root / "Locked" / "Inner", root / "Locked" / "Moved", *inner);
             return inner;
         },
         DirectoryBrowseAction::overridableStop,
         [&](const SyncAPIItemWithHash&) {
             // The rename can't be pushed under this parent, so the disk is put back to the
             // server's name and the server stays as it was.
             EXPECT_TRUE(fs::is_directory(root / "Locked" / "Inner"));
             EXPECT_FALSE(fs::exists(root / "Locked" / "Moved"));
             EXPECT_TRUE(serverHas("/Locked/Inner"));
         }},
        {"both records, renamed locally but the directory is read-only",
         [&] {
             auto item = serverDirectory("Frozen");
             server.setItemFlags(userId, "/Frozen", {.writable = false});
             storeSynced(root / "Frozen", *listed("/Frozen"));
             // Here the renamed directory itself is read-only, while its parent isn't. The outcome
             // is an error, not the revert seen in the row before.
             renameLocally(root / "Frozen", root / "Thawed", *item);
             return listed("/Frozen");
         },
         SyncResolverError::Kind::remoteItemIsReadOnly,
         [&](const SyncAPIItemWithHash&) { EXPECT_TRUE(serverHas("/Frozen")); }},
        {"both records, the local content hash missing: an error",
         [&] {
             auto item = serverDirectory("Unhashed");
             fs::create_directory(root / "Unhashed");
             // Links the directory without giving the local record a content hash, which
             // storeSynced() would set explicitly. The resolver refuses to compare without it
             // instead of treating it as a difference.
             world->storeLinked(root / "Unhashed", *item);
             return item;
         },
         SyncResolverError::Kind::unfulfilledRequirement, nullptr},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        const ItemPointer item = row.prepare();
        // A null item ends the whole table, because resolve() dereferences it.
        ASSERT_TRUE(item);
        const DirectoryResult result = resolve(item);
        // EXPECT rather than ASSERT: the row's check has to run even after a wrong result, since
        // some checks also restore state for the rows that follow.
        EXPECT_EQ(text(result), text(row.expected)) << (result ? "" : result.error().description());
        if (row.check) {
            row.check(*item);
        }
    }
}

TEST_F(DirectoryResolverTest, TheRootOnDiskWithoutLocalRecordGetsItRebuiltAndIsBrowsed)
{
    const auto home = listed("");
    const ItemIdentifier rootId = world->id(world->root);
    // Deletes the local record while the root stays on disk. Elsewhere this state ends in a hard
    // stop, as in the "Occupied" row; for the root the record has to come back, because all the
    // levels below depend on it.
    ASSERT_TRUE(world->persistence->deleteLocalItem(rootId, false));
    // Confirms the starting point; without it the test could pass on a record that was never gone.
    ASSERT_FALSE(world->stored(world->root));
    const auto result = resolve(home);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(*result, DirectoryBrowseAction::browseChildren);
    EXPECT_EQ(world->linkedRemote(world->root), homeId);
}

TEST_F(DirectoryResolverTest, WithoutAStatusDelegateAReadOnlyDirectoryIsResolvedNormally)
{
    const auto item = serverDirectory("Archive");
    server.setItemFlags(userId, "/Archive", {.writable = false});
    const auto readOnly = listed("/Archive");
    // The mark sits in the world's status, which this resolver isn't given: both places that take
    // a status below are left empty. With the delegate the same state ends in a hard stop, as in
    // the "System" row.
    world->status->markOutsideUserArea(readOnly->path());
    auto resolver = KvAPIDirectoryResolver::make({readOnly, world->root / "Archive", world->root}, {},
                                                 {world->persistence, {}, world->engine, downloader, uploader},
                                                 selective, ignoreDecider);
    ASSERT_TRUE(resolver);
    EXPECT_FALSE((*resolver)->shouldReadOnlyItemBeExcluded(*readOnly));
    CompletionRecorder<DirectoryResult> outcome;
    (*resolver)->resolve(readOnly, outcome.completion());
    const auto result = outcome.wait();
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(*result, DirectoryBrowseAction::browseChildren);
    // The directory is created and linked as usual, so being read-only doesn't keep it out by
    // itself.
    EXPECT_EQ(world->linkedRemote(world->root / "Archive"), item->remoteIdentifier());
}

TEST_F(DirectoryResolverTest, CancelReachesTheTaskRunningAndTheTaskAboutToStart)
{
    // Cancelled while the server is asked again: the remote task never runs.
    auto first = serverDirectory("First");
    storeSynced(world->root / "First", *first);
    // The local rename gives the resolver something to push to the server, with a fresh read of
    // the item before it. The cancel below falls into that read.
    renameLocally(world->root / "First", world->root / "FirstRenamed", *first);
    auto resolver = makeResolver(first);
    CompletionRecorder<DirectoryResult> beforeTask;
    resolver->resolve(first, beforeTask.completion());
    // Called straight after resolve() with no waiting in between, so that it comes before the
    // rename is sent. The check on "/First" proves that none was.
    resolver->cancel();
    auto result = beforeTask.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_TRUE(serverHas("/First"));

    // Cancelled while the server renames: the rename finishes, nothing after it runs.
    auto second = serverDirectory("Second");
    storeSynced(world->root / "Second", *second);
    renameLocally(world->root / "Second", world->root / "SecondRenamed", *second);
    // Set only now, after the first part is finished and before the second resolver starts, so
    // that exactly this rename is held.
    host->holdRenames = true;
    resolver = makeResolver(second);
    CompletionRecorder<DirectoryResult> duringTask;
    resolver->resolve(second, duringTask.completion());
    // Once the answer is held, the server has already renamed the directory but the resolver
    // doesn't know it yet. This is the moment the second cancel has to hit.
    ASSERT_TRUE(pumpUntil([&] { return host->hasHeldRename(); }));
    resolver->cancel();
    // Released after the cancel; the other way round, the resolver could finish normally before it
    // is told to stop.
    host->release();
    result = duringTask.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    // Cancelling doesn't undo the rename: the caller gets `canceled` although the server has the
    // new name.
    EXPECT_TRUE(serverHas("/SecondRenamed"));
}

TEST_F(DirectoryResolverTest, LevelsResolvedThroughTheEngineFactory)
{
    const auto docs = serverDirectory("Docs");
    const auto sub = serverDirectory("Docs/Sub");
    const auto music = serverDirectory("Music");
    ASSERT_TRUE(put("note.txt", "a file"));

    auto next = resolveLevel(homeId);
    // Only the two directories are expected. The file "note.txt" belongs to the same level but has
    // no children to list.
    auto expected = std::vector<std::string>{docs->remoteIdentifier(), music->remoteIdentifier()};
    std::ranges::sort(expected);
    EXPECT_EQ(next, expected);
    // "Docs" can be resolved only after the home level has created it on disk; with the parent
    // missing, "Sub" would be stopped as in the first row of the table.
    EXPECT_EQ(resolveLevel(docs->remoteIdentifier()), std::vector<std::string>{sub->remoteIdentifier()});

    EXPECT_EQ(localDirectories(), (std::set<std::string>{"Docs", "Docs/Sub", "Music"}));
    // The file of the level goes to the download queue, into its place in the root.
    const auto downloads = downloader->requestedDownloads();
    ASSERT_EQ(downloads.size(), 1u);
    // The second part of a request is its destination on disk.
    EXPECT_EQ(downloads.front().second, world->root / "note.txt");
    EXPECT_EQ(world->linkedRemote(world->root / "Docs"), docs->remoteIdentifier());
    EXPECT_EQ(world->linkedRemote(world->root / "Docs" / "Sub"), sub->remoteIdentifier());
    EXPECT_EQ(world->linkedRemote(world->root / "Music"), music->remoteIdentifier());
}

TEST_F(DirectoryResolverTest, ADatabaseFailingMidLevelFailsOnlyThatDirectory)
{
    const auto first = serverDirectory("First");
    const auto bad = serverDirectory("Bad");
    const auto last = serverDirectory("Last");
    // The trigger is installed after the three directories exist on the server and before any of
    // them is resolved. It aborts just the insert of a local record named 'Bad', so the other two
    // directories use the same database without trouble.
    ASSERT_TRUE(world->persistence->databasePool()->write([](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_bad BEFORE INSERT ON local_item WHEN NEW.name = 'Bad' "
                   "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }));

    auto next = resolveLevel(homeId);
    auto expected = std::vector<std::string>{first->remoteIdentifier(), bad->remoteIdentifier(), last->remoteIdentifier()};
    std::ranges::sort(expected);
    EXPECT_EQ(next, expected) << "a failed directory is still browsed";
    EXPECT_EQ(world->linkedRemote(world->root / "First"), first->remoteIdentifier());
    EXPECT_EQ(world->linkedRemote(world->root / "Last"), last->remoteIdentifier());
    EXPECT_FALSE(world->stored(world->root / "Bad"));
    // The directory is on disk although its record was refused, so it is created before the record
    // is written, and the failure doesn't remove it.
    EXPECT_TRUE(fs::is_directory(world->root / "Bad")) << "left for the local side to record";
}

TEST_F(DirectoryResolverTest, ANonRecursiveSubscriptionLearnsItsDirectoryEvenWhenTheDirectoryIsStopped)
{
    // The "/Partial" subscription starts without a remote identifier, and being non-recursive it
    // doesn't get one through its parent.
    selective->refreshSubscriptions({SubscribableItem("/", false), SubscribableItem("/Partial", false)});
    const auto partial = serverDirectory("Partial");
    // Makes the resolver stop hard, so the identifier must be learned before or regardless of that
    // decision.
    server.setItemFlags(userId, "/Partial", {.readable = false});
    const auto result = resolve(listed("/Partial"));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, DirectoryBrowseAction::hardStop);
    EXPECT_TRUE(selective->activeSubscriptions().contains(
        SubscribableItem("/Partial", false, partial->remoteIdentifier())));
}

TEST_F(DirectoryResolverTest, HostileServerNamesNeverReachTheDiskAndAreRecordedAsUnsupported)
{
    const fs::path outside = world->temp.path() / "outside";
    fs::create_directories(outside);
    // The link sits in the root under the name of one of the listed directories. If the resolver
    // took it for an existing directory, the children of "escape" would be written to `outside`.
    fs::create_directory_symlink(outside, world->root / "escape");
    auto directory = [&](const std::string& id, const std::string& name, std::string parent, std::string path) {
        return std::make_shared<APIItemWithHash>(id, std::move(parent), name, ItemType::directory, std::move(path),
                                                 std::nullopt, sampleServerDate, "nh", "ch-" + id, "mh-" + id,
                                                 std::nullopt, true, true, false);
    };
    // The accent is a separate code point, U+0301, after the plain "e". The name is merely in
    // decomposed form, so it has to be accepted as it is, unlike those below.
    const std::string nonNFC = "Cafe\xCC\x81"; // "e" and a combining accent
    // The explicit length 3 keeps the NUL inside "x\0y"; without it the string would end at the
    // NUL and be a harmless "x". The name of 300 letters is longer than the 255 bytes common file
    // systems allow for one name.
    const std::vector<std::pair<std::string, std::string>> hostile{
        {"h-dotdot", ".."},           {"h-slash", "a/b"},      {"h-empty", ""},
        {"h-nul", std::string("x\0y", 3)}, {"h-long", std::string(300, 'n')}, {"h-escape", "escape"},
    };
    for (const auto& [id, name] : hostile) {
        host->addToListing(homeId, directory(id, name, homeId, "/" + name));
    }
    host->addToListing(homeId, directory("ok-nfd", nonNFC, homeId, "/" + nonNFC));
    // Below the link: reached only through a path that leaves the root.
    host->addToListing("h-escape", directory("h-inner", "inner", "h-escape", "/escape/inner"));

    resolveLevel(homeId);
    // The server has no directory "h-escape", so its listing fails; the test host turns that into
    // a listing with just "inner". This reaches the child even though its parent was refused on
    // the level above.
    resolveLevel("h-escape");

    for (const std::string id : {"h-dotdot", "h-slash", "h-empty", "h-nul", "h-long", "h-escape", "h-inner"}) {
        SCOPED_TRACE(id);
        const auto record = nonReadable(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->category(), NonReadableItemCategory::unsupportedItem);
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing written through the link";
    // The comparison is bytewise, so this also checks that the name was kept in its decomposed
    // form. The link itself isn't in the set, because localDirectories() leaves links out.
    EXPECT_EQ(localDirectories(), (std::set<std::string>{nonNFC})) << "a name in another normal form is a name";
    EXPECT_TRUE(fs::is_symlink(world->root / "escape"));
}

TEST_P(DirectoryResolverCaseTest, NamesDifferingOnlyInCaseEachGetTheirOwnDirectory)
{
    server.setCaseInsensitiveNames(GetParam());
    const auto upper = serverDirectory("Photos");
    // Sent through the host and not with serverDirectory(), which would fail the test when the
    // server refuses the name. Here a refusal is the right answer for one of the two parameters.
    auto lower = await<SyncAPICommunicator::ItemPointer>([&](auto done) {
        host->createDirectory("photos", homeId, sampleServerDate, sampleServerDate, SyncItemExistBehavior::error, std::move(done));
    });
    EXPECT_EQ(lower.has_value(), !GetParam()) << "a case-insensitive server refuses the second name";

    resolveLevel(homeId);
    EXPECT_EQ(world->linkedRemote(world->root / "Photos"), upper->remoteIdentifier());
    // The second directory exists only on a case-sensitive server, so `lower` holds an item only
    // past this branch, where it is dereferenced.
    if (GetParam()) {
        EXPECT_EQ(localDirectories(), (std::set<std::string>{"Photos"}));
        return;
    }
    // Both names must exist side by side, so this half of the test needs a root on a file system
    // that tells letter case apart.
    EXPECT_EQ(localDirectories(), (std::set<std::string>{"Photos", "photos"}));
    EXPECT_EQ(world->linkedRemote(world->root / "photos"), (*lower)->remoteIdentifier());

}

// Bool() supplies false and then true, so each TEST_P above runs once per server mode. The
// generator puts the mode into the test's name instead of a bare index.
INSTANTIATE_TEST_SUITE_P(ServerNames, DirectoryResolverCaseTest, ::testing::Bool(),
                         [](const auto& nameOf) { return nameOf.param ? "CaseInsensitive" : "CaseSensitive"; });

} // namespace
} // namespace korvana::sync
