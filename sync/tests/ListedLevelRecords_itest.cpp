// The stored records a listed level's run reads together, on a real sync
// database and real folders: each answer is the one the look-up of that item
// alone reads, and only while the batch they were read in has written
// nothing since.

#include "support/ItemValues.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/resolver/ListedLevelRecords.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::writeFile;
using ListedFiles = std::vector<std::shared_ptr<const SyncAPIItemWithHash>>;

// The size of 4 matches the four-letter contents written to disk below, such as "sync" and "news".
// Id, name and parent are the parts that tell two listed files apart, because the hashes and the
// date are the same for all of them. The path is built under "/Level/" whatever the parent is.
std::shared_ptr<const SyncAPIItemWithHash> listedFile(const std::string& id, const std::string& name,
                                                      const std::string& parent = "r-level")
{
    return std::make_shared<APIItemWithHash>(id, parent, name, ItemType::file, "/Level/" + name,
                                             std::optional<std::int64_t>(4), testing::sampleServerDate,
                                             std::string(40, 'a'), std::string(40, 'c'), std::string(40, 'm'),
                                             std::nullopt, true, true, false);
}

/// What a container holds, as text, to compare two reads of it.
std::string described(const std::shared_ptr<LocalFileContainer>& container)
{
    // A missing container gets a text of its own, so two reads that both find nothing compare
    // equal and one that finds something does not.
    if (!container) {
        return "none";
    }
    const LocalItem& item = container->item();
    // Each absent optional becomes "-", so a record that lost its parent or one of its hashes
    // gives another text than a complete one.
    return item.debugDescription() + " parent " + item.parentIdentifier().value_or(ItemIdentifier("-")).string() +
           " content " + container->topLevelContentHashValue().value_or("-") + " meta " +
           container->metaHashValue().value_or("-");
}

std::string described(const std::shared_ptr<RemoteFileContainer>& container)
{
    if (!container) {
        return "none";
    }
    return container->item().debugDescription() + " content " + container->topLevelContentHashValue().value_or("-") +
           " meta " + container->metaHashValue().value_or("-");
}

/// A listed folder "Level" (remote r-level) holding, on disk and in the
/// database: a synced file linked to r-synced with its content hash, a file
/// recorded from disk without its content hash and not linked yet (a first
/// sync's state), a subfolder, a file the server does not list; a waiting
/// download r-waiting with nothing on disk; and a file beside the folder,
/// recorded there.
class ListedLevelRecordsTest : public ::testing::Test {
public:
    // Files are written before they are recorded, because the records are made from what is on
    // disk. The members are public so that the free functions and lambdas further down, which get
    // the fixture as an argument, can reach the database and the paths.
    void SetUp() override
    {
        fs::create_directories(root / "Level" / "sub");
        fs::create_directories(temp.path() / "db");
        persistence = testing::openSyncDatabase(temp.path() / "db" / "sync.sqlite");
        ASSERT_TRUE(testing::storeLinkedItem(*persistence, root, root, "r-root"));
        ASSERT_TRUE(testing::storeLinkedItem(*persistence, root, root / "Level", "r-level", "r-root"));
        writeFile(root / "Level" / "synced.txt", "sync");
        ASSERT_TRUE(testing::storeLinkedToServerItem(*persistence, root, root / "Level" / "synced.txt",
                                                     *listedFile("r-synced", "synced.txt")));
        // The file is recorded a second time, now from a container made with its content hash.
        // Only the local side is passed, as the server side was stored by the call before.
        auto hashed = LocalFileContainer::make(root / "Level" / "synced.txt", {ItemIdentifier("r-synced"), std::nullopt},
                                               root, *persistence, true);
        ASSERT_TRUE(hashed && persistence->persist(hashed->get(), nullptr, false));
        writeFile(root / "Level" / "unhashed.txt", "news");
        ASSERT_TRUE(testing::storeLocalItem(*persistence, root, root / "Level" / "unhashed.txt"));
        ASSERT_TRUE(testing::storeLocalItem(*persistence, root, root / "Level" / "sub"));
        writeFile(root / "Level" / "unlisted.txt", "kept");
        ASSERT_TRUE(testing::storeLocalItem(*persistence, root, root / "Level" / "unlisted.txt"));
        // No local container is passed, so r-waiting exists as a server record alone. It covers
        // the look-ups where a server item is known but has no local item linked to it.
        auto waiting = RemoteFileContainer::make(*listedFile("r-waiting", "waiting.txt"), PendingTransfer::download);
        ASSERT_TRUE(waiting && persistence->persist(nullptr, waiting->get(), false));
        writeFile(root / "beside.txt", "side");
        ASSERT_TRUE(testing::storeLocalItem(*persistence, root, root / "beside.txt"));
    }

    // The identifier is read from disk at the time of the call and the result is dereferenced
    // unchecked, so the path must exist.
    ItemIdentifier id(const fs::path& path) { return *LocalItem::localIdentifier(path); }

    /// Runs `block` inside a write batch of the database.
    void inBatch(const std::function<void()>& block) { ASSERT_TRUE(performBatch(*persistence, block)); }

    // The server's file "sub" bears the name of the local subfolder.
    ListedFiles listed{listedFile("r-unhashed", "unhashed.txt"), listedFile("r-synced", "synced.txt"),
                       listedFile("r-waiting", "waiting.txt"), listedFile("r-new", "new.txt"),
                       listedFile("r-sub", "sub")};
    // The order of these members matters: root is built from temp, so temp has to come first.
    // Members are destroyed in reverse, which makes the fixture release its hold on the database
    // before the folder object goes.
    TempFolder temp;
    fs::path root = temp.path() / "Korvana";
    std::shared_ptr<PersistenceManager> persistence;
};

// Nothing is written inside the batch, so each answer of the records can be compared with a direct
// read of the same database made a moment later.
TEST_F(ListedLevelRecordsTest, EachAnswerIsTheOneTheItemsOwnLookUpReads)
{
    const std::vector<fs::path> onDisk{root / "Level" / "synced.txt", root / "Level" / "unhashed.txt",
                                       root / "Level" / "sub", root / "Level" / "unlisted.txt",
                                       root / "beside.txt"};
    inBatch([&] {
        auto records = ListedLevelRecords::read(persistence, listed);
        ASSERT_TRUE(records);
        // The list mixes the states a server item can be in: linked (r-synced), recorded without a
        // local item (r-waiting), listed but not recorded (r-new, r-unhashed, r-sub), and recorded
        // but not among the listed files (r-level, r-root).
        for (const std::string remote : {"r-unhashed", "r-synced", "r-waiting", "r-new", "r-sub", "r-level", "r-root"}) {
            SCOPED_TRACE(remote);
            const auto own = *persistence->fetchLocalItemForRemoteIdentifier(ItemIdentifier(remote));
            const auto answered = records->localItemLinkedTo(remote);
            ASSERT_TRUE(answered);
            EXPECT_EQ(*answered, own);
            EXPECT_EQ(described(*records->remoteFileContainer(remote)),
                      described(*persistence->fetchRemoteFileContainer(ItemIdentifier(remote))));
            // The look-up by remote item needs a stored one to start from, so identifiers without
            // a server record, such as r-new, skip this comparison.
            if (const auto stored = *persistence->fetchRemoteItem(ItemIdentifier(remote))) {
                EXPECT_EQ(described(*records->localFileContainerLinkedTo(*stored)),
                          described(*persistence->fetchLocalFileContainer(*stored)));
            }
        }
        // The answer has two layers. An empty outer optional means the records cannot tell, while
        // a filled outer one around an empty inner one means the item is known not to be stored.
        // Callers must not treat the two alike: r-new gives the second and r-never-listed the
        // first.
        const auto synced = records->knownRemoteItem("r-synced");
        ASSERT_TRUE(synced && *synced);
        EXPECT_EQ(**synced, **persistence->fetchRemoteItem(ItemIdentifier("r-synced")));
        const auto fresh = records->knownRemoteItem("r-new");
        ASSERT_TRUE(fresh);
        EXPECT_FALSE(*fresh) << "known to be missing";
        EXPECT_FALSE(records->knownRemoteItem("r-never-listed")) << "only what was read is known";
        for (const auto& path : onDisk) {
            SCOPED_TRACE(path.string());
            // beside.txt lies outside the level although "r-level" is passed for it as well. Its
            // answer must still be the one its own look-up gives.
            const auto own = *persistence->fetchLocalFileContainer(id(path));
            EXPECT_EQ(described(*records->localFileContainer(id(path), "r-level")), described(own));
            // A second look-up of the same item (another name of the same
            // file) is answered as read, whatever the first one did with its
            // container.
            auto again = *records->localFileContainer(id(path), "r-level");
            EXPECT_EQ(described(again), described(own));
            if (again) {
                // The container just handed out is changed, and the next answer must not show
                // "r-elsewhere". If look-ups shared one container, a change made by the first
                // caller would leak into the second.
                again->item().setRemoteIdentifier(ItemIdentifier("r-elsewhere"));
                EXPECT_EQ(described(*records->localFileContainer(id(path), "r-level")), described(own));
            }
        }
        // An identifier that nothing is stored for gives a successful result holding no container,
        // not an error; the dereference relies on that.
        EXPECT_EQ(described(*records->localFileContainer(ItemIdentifier("no-such-item"), "r-level")), "none");
    });
}

// Two kinds of look-up behave differently once the records are out of date. knownRemoteItem stops
// answering, while localItemLinkedTo, remoteFileContainer and localFileContainer go on and return
// what is stored now.
TEST_F(ListedLevelRecordsTest, AfterAWriteOfTheBatchAndInAnyOtherBatchEachLookUpReadsForItself)
{
    // Declared outside the batches so that the same records can be asked again in the second batch
    // and after it.
    std::shared_ptr<ListedLevelRecords> records;
    inBatch([&] {
        records = ListedLevelRecords::read(persistence, listed);
        ASSERT_TRUE(records);
        // Asked before the write to show that r-new was read as having no linked item. The same
        // question after the write has to find the unhashed file, which an answer kept from the
        // first read would miss.
        ASSERT_EQ(*records->localItemLinkedTo("r-new"), std::nullopt);
        // The batch links the unhashed file to r-new and records r-new.
        auto remote = RemoteFileContainer::make(*listedFile("r-new", "unhashed.txt"), PendingTransfer::none);
        ASSERT_TRUE(remote);
        ASSERT_TRUE(persistence->persist(**remote, id(root / "Level" / "unhashed.txt")));
        const auto linked = records->localItemLinkedTo("r-new");
        ASSERT_TRUE(linked && *linked);
        EXPECT_EQ((*linked)->identifier(), id(root / "Level" / "unhashed.txt"));
        // No answer at all, rather than "known to be missing": r-new is stored by now, so the
        // earlier finding would be false.
        EXPECT_FALSE(records->knownRemoteItem("r-new"));
        EXPECT_NE(described(*records->remoteFileContainer("r-new")), "none");
        const auto container = *records->localFileContainer(id(root / "Level" / "unhashed.txt"), "r-level");
        ASSERT_TRUE(container);
        EXPECT_EQ(container->item().remoteIdentifier(), ItemIdentifier("r-new"));
    });
    inBatch([&] {
        // The records of the batch before are no answer in this one.
        EXPECT_FALSE(records->knownRemoteItem("r-synced"));
        // The deleted download was present when the records were read in the first batch, so an
        // answer taken from them would still describe it.
        ASSERT_TRUE(persistence->deleteRemoteItem(ItemIdentifier("r-waiting"), false, false));
        EXPECT_EQ(described(*records->remoteFileContainer("r-waiting")), "none");
    });
    // Outside a batch there is nothing to read them in.
    EXPECT_FALSE(ListedLevelRecords::read(persistence, listed));
    // The records outlive their batch as an object, but with no batch open they vouch for nothing.
    EXPECT_FALSE(records->knownRemoteItem("r-synced"));
}

// The mark is what tells a reader whether rows were written since it last looked: an equal mark
// means none were. It has to stay put for writes without effect, or records would be dropped for
// no reason.
TEST_F(ListedLevelRecordsTest, TheBatchMarkMovesWithEveryWrittenRowOnly)
{
    EXPECT_FALSE(currentBatchMark(*persistence)) << "outside a batch";
    std::optional<BatchMark> first;
    inBatch([&] {
        first = currentBatchMark(*persistence);
        ASSERT_TRUE(first);
        // Writes that change no row leave it; a row written, even with the
        // values it had, moves it.
        ASSERT_TRUE(persistence->deleteNonReadableItem(ItemIdentifier("r-new"), true));
        ASSERT_TRUE(persistence->databasePool()->write(
            [](platform::Database& db) { db.execute("DELETE FROM remote_item WHERE id = 'r-never-stored'"); }));
        // Both deletes above name items that were never stored, so they ran without touching a
        // row.
        EXPECT_EQ(currentBatchMark(*persistence), first);
        ASSERT_TRUE(persistence->updatePendingTransfer(PendingTransfer::none, ItemIdentifier("r-synced")));
        EXPECT_NE(currentBatchMark(*persistence), first);
    });
    inBatch([&] {
        const auto second = currentBatchMark(*persistence);
        ASSERT_TRUE(second);
        // The batch part on its own must tell two batches apart, so that a mark kept from an
        // earlier batch is not mistaken for a current one.
        EXPECT_NE(second->batch, first->batch);
    });
}

/// A write made in the batch after the records were read, and whether the
/// records of the files it did not write still answer.
struct WriteAfterTheRecords {
    // Also the source of the test's name, which keeps its letters and digits only. Two cases must
    // therefore differ in more than spaces or punctuation.
    const char* what;
    /// Stored before the batch.
    std::function<void(ListedLevelRecordsTest&)> before;
    // Called without a check, so each case has to set it, whereas before may be null.
    std::function<void(ListedLevelRecordsTest&)> write;
    // Measured on r-synced, which is listed and stored before the batch: true means
    // knownRemoteItem still answers for it after the write.
    bool othersKept;
};

class ListedLevelRecordsWriteTest : public ListedLevelRecordsTest,
                                    public ::testing::WithParamInterface<WriteAfterTheRecords> {};

/// Links the unhashed file to its server file r-unhashed, as a first sync's
/// second loop does.
void linkUnhashed(ListedLevelRecordsTest& test)
{
    // The local container gets the server identifier before both sides go to the database in one
    // persist call. An ASSERT that fails here returns from this function only, and the calling
    // test goes on.
    auto local = *test.persistence->fetchLocalFileContainer(test.id(test.root / "Level" / "unhashed.txt"));
    ASSERT_TRUE(local);
    auto remote = RemoteFileContainer::make(*listedFile("r-unhashed", "unhashed.txt"), PendingTransfer::none);
    ASSERT_TRUE(remote);
    local->item().setRemoteIdentifier((*remote)->item().identifier());
    ASSERT_TRUE(test.persistence->persist(local.get(), remote->get(), true));
}

/// Stores the server file r-other alone at `name` in the level, before the batch.
std::function<void(ListedLevelRecordsTest&)> otherServerFileAt(std::string name)
{
    // The name is moved into the returned function, which runs later, when the test starts its
    // case.
    return [name = std::move(name)](ListedLevelRecordsTest& test) {
        auto other = RemoteFileContainer::make(*listedFile("r-other", name), PendingTransfer::none);
        ASSERT_TRUE(other && test.persistence->persist(nullptr, other->get(), false));
    };
}

/// Records the server file r-new alone, as queueing its download does.
void queueNew(ListedLevelRecordsTest& test)
{
    // With no local container and a pending download, r-new ends up in the same state as r-waiting
    // in the fixture.
    auto remote = RemoteFileContainer::make(*listedFile("r-new", "new.txt"), PendingTransfer::download);
    ASSERT_TRUE(remote && test.persistence->persist(nullptr, remote->get(), true));
}

// Correct answers are demanded in all cases; what differs is whether the records survive. Take
// "linked alone": r-unhashed was read as unlinked, the write links it, and afterwards its look-up
// must return the linked item while r-synced is still known from the records.
TEST_P(ListedLevelRecordsWriteTest, AFileLinkedAloneCostsTheOtherFilesNoRecordAndAnyOtherWriteCostsThemAll)
{
    const WriteAfterTheRecords& write = GetParam();
    if (write.before) {
        write.before(*this);
    }
    inBatch([&] {
        auto records = ListedLevelRecords::read(persistence, listed);
        ASSERT_TRUE(records);
        // The linked file's resolution takes its container first.
        ASSERT_TRUE(*records->localFileContainer(id(root / "Level" / "unhashed.txt"), "r-level"));
        write.write(*this);
        EXPECT_EQ(records->knownRemoteItem("r-synced").has_value(), write.othersKept);
        // r-other is stored by two of the cases only. In the remaining ones both sides have to
        // agree that it is missing.
        for (const std::string remote : {"r-unhashed", "r-synced", "r-waiting", "r-new", "r-sub", "r-level", "r-root", "r-other"}) {
            SCOPED_TRACE(remote);
            EXPECT_EQ(*records->localItemLinkedTo(remote),
                      *persistence->fetchLocalItemForRemoteIdentifier(ItemIdentifier(remote)));
            EXPECT_EQ(described(*records->remoteFileContainer(remote)),
                      described(*persistence->fetchRemoteFileContainer(ItemIdentifier(remote))));
            // What the records still answer is what is stored now.
            if (const auto known = records->knownRemoteItem(remote)) {
                // An identifier the records no longer answer for is skipped, since giving no
                // answer is allowed. A stale answer is not.
                EXPECT_EQ(*known, *persistence->fetchRemoteItem(ItemIdentifier(remote)));
            }
        }
        // unhashed.txt is the file some of the cases relink, and its container was already taken
        // once before the write. Asked again, it has to show the new link.
        for (const auto& path : {root / "Level" / "synced.txt", root / "Level" / "sub", root / "Level" / "unhashed.txt"}) {
            SCOPED_TRACE(path.string());
            EXPECT_EQ(described(*records->localFileContainer(id(path), "r-level")),
                      described(*persistence->fetchLocalFileContainer(id(path))));
        }
    });
}

// The cases come in pairs around one question: does the write reach beyond the item it names?
// Linking a file or recording a server file keeps the others' records, but the same write loses
// them all when another item's record is already at that place or linked to that server item.
INSTANTIATE_TEST_SUITE_P(
    Writes, ListedLevelRecordsWriteTest,
    ::testing::Values(
        WriteAfterTheRecords{"linked alone", nullptr, linkUnhashed, true},
        WriteAfterTheRecords{"linked to another server item than the one written", nullptr,
                             [](ListedLevelRecordsTest& test) {
                                 auto local = *test.persistence->fetchLocalFileContainer(
                                     test.id(test.root / "Level" / "unhashed.txt"));
                                 ASSERT_TRUE(local);
                                 auto remote = RemoteFileContainer::make(*listedFile("r-unhashed", "unhashed.txt"),
                                                                         PendingTransfer::none);
                                 ASSERT_TRUE(remote);
                                 // The local item is linked to r-waiting while the server record
                                 // written next to it is r-unhashed, so a single write concerns
                                 // two listed server items. Both must be answered afresh, and the
                                 // remaining records are kept.
                                 local->item().setRemoteIdentifier(ItemIdentifier("r-waiting"));
                                 ASSERT_TRUE(test.persistence->persist(local.get(), remote->get(), true));
                             },
                             true},
        WriteAfterTheRecords{"a status written",
                             nullptr,
                             [](ListedLevelRecordsTest& test) {
                                 // A status is stored for synced.txt, the very file whose record
                                 // is checked afterwards, and that record still counts as current.
                                 ASSERT_TRUE(test.persistence->persist(ItemSyncStatus{
                                     test.id(test.root / "Level" / "synced.txt"), ItemSyncStatusCases::synced}));
                             },
                             true},
        WriteAfterTheRecords{"a server record of another item at its place",
                             otherServerFileAt("unhashed.txt"),
                             linkUnhashed, false},
        WriteAfterTheRecords{"another local record linked to its server item",
                             [](ListedLevelRecordsTest& test) {
                                 // r-unhashed is stored under an older name and linked to
                                 // beside.txt. When linkUnhashed then claims the same server item
                                 // for unhashed.txt, a second local item is involved in the write,
                                 // which costs all the records.
                                 auto stale = RemoteFileContainer::make(*listedFile("r-unhashed", "old.txt"),
                                                                        PendingTransfer::none);
                                 ASSERT_TRUE(stale && test.persistence->persist(**stale, test.id(test.root / "beside.txt")));
                             },
                             linkUnhashed, false},
        WriteAfterTheRecords{"a server file recorded alone", nullptr, queueNew, true},
        WriteAfterTheRecords{"a server file recorded alone at another item's place",
                             otherServerFileAt("new.txt"),
                             queueNew, false},
        WriteAfterTheRecords{"any other write", nullptr,
                             [](ListedLevelRecordsTest& test) {
                                 ASSERT_TRUE(test.persistence->updatePendingTransfer(PendingTransfer::none,
                                                                                     ItemIdentifier("r-synced")));
                             },
                             false}),
    [](const ::testing::TestParamInfo<WriteAfterTheRecords>& param) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and needs
        // each one to be unique. "linked alone" becomes "linkedalone".
        std::string name;
        for (const char* c = param.param.what; *c != 0; ++c) {
            // The cast is needed because isalnum is undefined for a negative char value other than
            // EOF.
            if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
                name += *c;
            }
        }
        return name;
    });

} // namespace
} // namespace korvana::sync
