/*
 * Checks when observed items are deleted from the local disk after the database reports them as
 * synced. Each test builds a synced root with a real database and selective-sync handler,
 * registers observations, feeds status reports to the observer and then looks at disk, database
 * and remaining observations. A report is handled on the observer's queue, so the helper that
 * sends it waits for that queue before returning. The tests cover the order between children and
 * parents, items that must stay, and directories held back by what lies below them.
 */
#include "support/LinkedSyncRoot.h"
#include "support/ListenerFakes.h"

#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/status/ItemSyncStatusObserver.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using StatusCase = ItemSyncStatusCases;

/// A synced root (server "r-root") whose choice keeps only Kept/: Out/ with
/// a.txt, b.txt and Sub/c.txt is on the server and on its way out. Real
/// database, real selective-sync handler, real folders.
struct ObserverWorld : testing::LinkedSyncRoot {
    ObserverWorld()
    {
        fs::create_directories(root / "Kept");
        fs::create_directories(root / "Out" / "Sub");
        for (const char* file : {"Kept/k.txt", "Out/a.txt", "Out/b.txt", "Out/Sub/c.txt"}) {
            testing::writeFile(root / file, file);
        }
        // Linked from the root down, so that each item's parent is already stored when the item
        // names it.
        link("", "r-root", std::nullopt);
        link("Kept", "r-kept", "r-root");
        link("Kept/k.txt", "r-k", "r-kept");
        link("Out", "r-out", "r-root");
        link("Out/a.txt", "r-a", "r-out");
        link("Out/b.txt", "r-b", "r-out");
        link("Out/Sub", "r-sub", "r-out");
        link("Out/Sub/c.txt", "r-c", "r-sub");
        selective = std::make_shared<SelectiveSyncHandler>(
            root, std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence));
        selective->refreshSubscriptions({SubscribableItem("/Kept", true)});
        observer = ItemSyncStatusObserver::make(persistence, selective, root);
    }
    // Stops observing first, while the handler, the database and the folders it works on are still
    // there.
    ~ObserverWorld() { observer.reset(); }

    /// Observes the item for `synced` with a local delete, as the clean-up of
    /// deselected folders does.
    void observe(const char* path, const char* parent)
    {
        // The type is read from the disk at this moment, so the item has to exist when it is
        // observed; a missing path would count as a file.
        observer->addObservation(ItemSyncStatusObservation{id(path), id(parent), StatusCase::synced,
                                                           ItemSyncStatusChangedAction::localDelete,
                                                           fs::is_directory(root / path) ? ItemType::directory
                                                                                         : ItemType::file});
    }
    /// The database reports a case; returns once the observer has reacted.
    void report(const ItemIdentifier& identifier, StatusCase statusCase)
    {
        observer->statusChanged(identifier, statusCase);
        // An empty block run synchronously returns only after the work queued before it, so
        // callers can check the results at once.
        observer->queue()->sync([] {});
    }
    std::shared_ptr<testing::FakeStatusDelegate> host = std::make_shared<testing::FakeStatusDelegate>();
    std::shared_ptr<SelectiveSyncHandler> selective;
    std::shared_ptr<ItemSyncStatusObserver> observer;
};

TEST(ItemSyncStatusObserver, AParentGoesAfterItsLastObservedChildButAGrandparentWaitsForItsOwnTurn)
{
    ObserverWorld w;
    const auto out = w.id("Out");
    const auto sub = w.id("Out/Sub");
    const auto a = w.id("Out/a.txt");
    const auto c = w.id("Out/Sub/c.txt");
    // Out has two observed children, Sub and a.txt; c.txt counts for Sub and not for Out.
    w.observe("Out", "");
    w.observe("Out/Sub", "Out");
    w.observe("Out/Sub/c.txt", "Out/Sub");
    w.observe("Out/a.txt", "Out");
    EXPECT_TRUE(w.observer->hasChildrenObserving(out.string()));

    w.report(out, StatusCase::synced);
    EXPECT_TRUE(w.onDisk("Out")) << "two of its children are still observed";
    w.report(a, StatusCase::syncing);
    EXPECT_TRUE(w.onDisk("Out/a.txt")) << "another case only logs the mismatch";
    w.report(ItemIdentifier("not-observed"), StatusCase::synced);

    // One of Out's two children goes. Sub is still observed, so Out keeps waiting.
    w.report(a, StatusCase::synced);
    EXPECT_FALSE(w.onDisk("Out/a.txt"));
    EXPECT_FALSE(w.inDatabase(a));
    EXPECT_TRUE(w.onDisk("Out/Sub"));

    // c.txt was the last observed child of Sub, so Sub is removed without a report of its own. The
    // chain ends there: Out has no observed child left either, but it waits for another report.
    w.report(c, StatusCase::synced);
    EXPECT_FALSE(w.onDisk("Out/Sub/c.txt"));
    EXPECT_FALSE(w.onDisk("Out/Sub")) << "the last observed child brings its parent along";
    EXPECT_FALSE(w.inDatabase(sub));
    EXPECT_FALSE(w.observer->hasChildrenObserving(out.string()));
    EXPECT_TRUE(w.onDisk("Out")) << "never the grandparent";
    EXPECT_TRUE(w.observer->hasObservation(out.string()));

    // b.txt was never observed. It goes as part of Out because the server has it, and its remote
    // record "r-b" goes as well.
    w.report(out, StatusCase::synced);
    EXPECT_FALSE(w.onDisk("Out")) << "its own turn: everything left in it is on the server";
    EXPECT_FALSE(w.inDatabase(out));
    EXPECT_FALSE(w.persistence->fetchRemoteItem(ItemIdentifier("r-b"))->has_value());
    EXPECT_FALSE(w.observer->hasObservation(out.string()));
    EXPECT_TRUE(w.onDisk("Kept/k.txt")) << "the sync root, Out's parent, is never removed";
    EXPECT_TRUE(w.inDatabase(w.id("")));
}

TEST(ItemSyncStatusObserver, AnItemBackInTheChoiceOrNeverUploadedStays)
{
    ObserverWorld w;
    testing::writeFile(w.root / "Out" / "new.txt", "local only");
    // Stored without a server item: the database knows the file, but no copy of it exists
    // elsewhere.
    ASSERT_TRUE(testing::storeLocalItem(*w.persistence, w.root, w.root / "Out" / "new.txt"));
    w.observe("Out/new.txt", "Out");
    w.observe("Out/a.txt", "Out");
    // Removed twice on purpose. Two children were added and one is taken off, so one must remain;
    // a plain counter lowered twice would reach zero and report none.
    w.observer->removeObservation(w.id("Out/a.txt").string());
    w.observer->removeObservation(w.id("Out/a.txt").string());
    EXPECT_TRUE(w.observer->hasChildrenObserving(w.id("Out").string())) << "one child is still observed";

    w.report(w.id("Out/new.txt"), StatusCase::synced);
    EXPECT_TRUE(w.onDisk("Out/new.txt"));
    EXPECT_TRUE(w.observer->hasObservation(w.id("Out/new.txt").string())) << "tried again at its next change";

    w.observe("Out/b.txt", "Out");
    // The choice changes between the observation and the report, so the observer has to ask the
    // handler when it is about to delete and not when the item is added.
    w.selective->refreshSubscriptions({SubscribableItem("/Kept", true), SubscribableItem("/Out", true)});
    w.report(w.id("Out/b.txt"), StatusCase::synced);
    EXPECT_TRUE(w.onDisk("Out/b.txt"));
    EXPECT_TRUE(w.inDatabase(w.id("Out/b.txt")));
    EXPECT_FALSE(w.observer->hasObservation(w.id("Out/b.txt").string())) << "chosen again: no longer observed";
}

// A directory whose turn has come still stays while anything below it is
// not on the server; nothing of it is removed then.
TEST(ItemSyncStatusObserver, LocalWorkBelowADirectoryKeepsIt)
{
    struct Row {
        std::string name;
        std::function<void(ObserverWorld&)> arrange;
        // Null stands for the row in which nothing holds the directory back and Out has to go.
        const char* survivor; // what must still be on disk
    };
    const std::vector<Row> rows{
        {"everything on the server", [](auto&) {}, nullptr},
        {"a file unknown to the database",
         [](auto& w) { testing::writeFile(w.root / "Out" / "Sub" / "draft.txt", "draft"); }, "Out/Sub/draft.txt"},
        {"a file never uploaded",
         [](auto& w) {
             testing::writeFile(w.root / "Out" / "new.txt", "new");
             ASSERT_TRUE(testing::storeLocalItem(*w.persistence, w.root, w.root / "Out" / "new.txt"));
         },
         "Out/new.txt"},
        {"a file waiting for its upload",
         [](auto& w) { w.link("Out/b.txt", "r-b", "r-out", PendingTransfer::upload); }, "Out/b.txt"},
        {"a directory unknown to the database", [](auto& w) { fs::create_directories(w.root / "Out" / "Empty"); },
         "Out/Empty"},
        {"a FIFO", [](auto& w) { ASSERT_EQ(::mkfifo((w.root / "Out" / "pipe").c_str(), 0600), 0); }, "Out/pipe"},
        {"a symbolic link to a folder outside the root",
         [](auto& w) {
             // The target lies beside the sync root in the same temporary folder. Removing Out
             // must neither follow the link nor touch the file behind it.
             fs::create_directories(w.temp.path() / "elsewhere");
             testing::writeFile(w.temp.path() / "elsewhere" / "keep.txt", "keep");
             fs::create_directory_symlink(w.temp.path() / "elsewhere", w.root / "Out" / "link");
         },
         "Out/link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh world, since a row may delete Out or leave additional items in it.
        ObserverWorld w;
        row.arrange(w);
        // Only Out is observed, so no observed child can delay it; whatever keeps it must come
        // from the contents below it.
        w.observe("Out", "");
        w.report(w.id("Out"), StatusCase::synced);
        if (row.survivor) {
            EXPECT_TRUE(w.onDisk(row.survivor));
            // a.txt is on the server and could go by itself. That it stays shows that the whole
            // tree is examined before the first removal.
            EXPECT_TRUE(w.onDisk("Out/a.txt")) << "nothing of it is removed";
            // The observation remains, so a later report can try again once the local work has
            // been uploaded or is gone.
            EXPECT_TRUE(w.observer->hasObservation(w.id("Out").string()));
        } else {
            EXPECT_FALSE(w.onDisk("Out"));
        }
        // Only the symbolic-link row creates "elsewhere"; for the others the second half of the
        // condition holds.
        EXPECT_TRUE(fs::exists(w.temp.path() / "elsewhere" / "keep.txt") ||
                    !fs::exists(w.temp.path() / "elsewhere"));
    }
}

} // namespace
} // namespace korvana::sync
