/*
 * Exercises the error gatherer against a real sync database and a small directory tree on disk.
 * Adding an error does two things: the gatherer keeps a record under one item, and the database
 * marks that item and its ancestors, and for a read-only error its descendants too. Removing
 * records must clear just those marks that no remaining record supports. The tests therefore
 * compare both views, marks and records, after the steps. A last test uses the same database to
 * read the stored remote names of one directory.
 */
#include "support/TempFolder.h"

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/resolver/CachedRemoteNamesFetcher.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using ErrorCategory = SyncErrorCategory;

// A sync root holding Docs/{a.txt, b.txt, Sub/c.txt}, all stored as local
// items in a real sync database.
class SyncErrorGathererTest : public ::testing::Test {
protected:
    // The files must exist before store runs, since it looks at the disk to choose between a
    // directory and a file container. The items are then stored with each directory ahead of its
    // contents.
    SyncErrorGathererTest()
        : root(temp.path() / "Korvana")
        , databaseURL(temp.path() / "sync.sqlite")
    {
        fs::create_directories(root / "Docs" / "Sub");
        testing::writeFile(root / "Docs" / "a.txt", "a");
        testing::writeFile(root / "Docs" / "b.txt", "b");
        testing::writeFile(root / "Docs" / "Sub" / "c.txt", "c");
        persistence = *PersistenceManager::make(databaseURL);
        for (const char* path : {"", "Docs", "Docs/Sub", "Docs/a.txt", "Docs/b.txt", "Docs/Sub/c.txt"}) {
            store(root / path);
        }
        gatherer = std::make_shared<SyncErrorGatherer>(persistence, root);
    }
    ~SyncErrorGathererTest() override
    {
        // The gatherer was given the persistence pointer, so it is released first, then the
        // fixture's own pointer, and only then is the database closed. The folder is removed
        // later, when the members are destroyed.
        gatherer.reset();
        persistence.reset();
        PersistenceManager::closeDatabase(databaseURL);
    }

    void store(const fs::path& path)
    {
        // Joining the root with an empty string leaves a trailing separator and an empty filename.
        // Taking the parent path strips it, so the root is stored under its plain path.
        const fs::path url = path.filename().empty() ? path.parent_path() : path;
        std::shared_ptr<LocalPersistableContainer> local;
        if (fs::is_directory(url)) {
            local = *LocalDirectoryContainer::make(url, {}, root);
        } else {
            local = *LocalFileContainer::make(url, {}, root, *persistence, false);
        }
        // ASSERT may only be used in a function returning void, which a constructor is not. A
        // failure here leaves store but not the constructor that called it.
        ASSERT_TRUE(persistence->persist(local.get(), nullptr, false));
    }

    // Dereferences without a check, so the path must name an item of the tree that has an
    // identifier.
    ItemIdentifier id(const char* path) { return *LocalItem::localIdentifier(root / path); }
    // Asks the database, not the gatherer, and so sees marks that spread from other items;
    // recorded() below asks the gatherer for an item's own records.
    bool marked(const char* path) { return *persistence->isTherePropagatedError(id(path)); }
    std::vector<bool> marks()
    {
        return {marked("Docs"), marked("Docs/Sub"), marked("Docs/a.txt"), marked("Docs/b.txt"),
                marked("Docs/Sub/c.txt")};
    }
    /// Whether the gatherer holds a record of each item, in the order of `marks()`.
    std::vector<bool> recorded()
    {
        std::vector<bool> found;
        for (const char* path : {"Docs", "Docs/Sub", "Docs/a.txt", "Docs/b.txt", "Docs/Sub/c.txt"}) {
            found.push_back(gatherer->hasErrors(id(path)));
        }
        return found;
    }
    std::size_t count(ErrorCategory category)
    {
        const auto all = gatherer->allErrors();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const SyncErrorContainer& e) {
            return e.syncErrorCategory() == category;
        }));
    }

    // Declared before root and databaseURL because their initializers call temp.path(), and
    // members are initialized in the order of declaration.
    TempFolder temp;
    fs::path root;
    fs::path databaseURL;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<SyncErrorGatherer> gatherer;
};

TEST_F(SyncErrorGathererTest, RecordsMarkAncestorsAndReadOnlyErrorsMarkDescendants)
{
    gatherer->addError(SyncError::Kind::insufficientRemoteStorage, id("Docs/a.txt"), ErrorCategory::upload);
    gatherer->addError(SyncError::Kind::insufficientRemoteStorage, id("Docs/a.txt"), ErrorCategory::upload); // equal
    // The second call matches the first in kind, item and category, so it adds no second record.
    ASSERT_EQ(gatherer->allErrors().size(), 1u);
    EXPECT_EQ(gatherer->allErrors()[0].rootRelativePath(), "/Docs/a.txt");
    // In the order Docs, Docs/Sub, a.txt, b.txt, c.txt: the error marks a.txt and its parent Docs,
    // while the sibling b.txt and the Sub branch stay unmarked.
    EXPECT_EQ(marks(), (std::vector<bool>{true, false, true, false, false}));
    EXPECT_EQ(recorded(), (std::vector<bool>{false, false, true, false, false})) << "marks reach further than records";

    gatherer->addError(SyncError::Kind::itemIsReadonlyOnRemote, id("Docs/Sub"), ErrorCategory::loop);
    gatherer->addError(SyncError::Kind::tooManyRepeatedUploads, id("Docs/a.txt"), ErrorCategory::loop);
    // The read-only error on Docs/Sub also marks c.txt below it. That is the difference from the
    // storage error, which spreads upwards only; b.txt is still on neither path.
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, true, false, true}));

    // Removing one category leaves the item's other record and marks.
    gatherer->removeErrors(id("Docs/a.txt"), ErrorCategory::loop);
    EXPECT_TRUE(marked("Docs/a.txt"));
    EXPECT_EQ(recorded(), (std::vector<bool>{false, true, true, false, false}));
    gatherer->removeErrors(id("Docs/a.txt"), ErrorCategory::upload);
    // The last record of a.txt is gone and so is its mark, but Docs stays marked because the
    // record on Docs/Sub still lies beneath it.
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, false, false, true}));
    EXPECT_EQ(recorded(), (std::vector<bool>{false, true, false, false, false}));
    gatherer->removeAllErrors(id("Docs/Sub"));
    // With the record on Docs/Sub removed, the marks it had spread upwards to Docs and downwards
    // to c.txt go as well.
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, false, false, false}));
    EXPECT_EQ(recorded(), (std::vector<bool>{false, false, false, false, false}));
    EXPECT_TRUE(gatherer->allErrors().empty());

    // Records come back after their item lost every one.
    gatherer->addError(SyncError::Kind::insufficientRemoteStorage, id("Docs/a.txt"), ErrorCategory::upload);
    EXPECT_EQ(recorded(), (std::vector<bool>{false, false, true, false, false}));
}

TEST_F(SyncErrorGathererTest, AnErrorWithoutItemIsRecordedUnderTheDirectoryOfItsURL)
{
    gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, root / "Docs" / "new.bin"), std::nullopt,
                       ErrorCategory::download);
    const auto all = gatherer->allErrors();
    ASSERT_EQ(all.size(), 1u);
    // new.bin has no stored item, so the record takes the identifier of its parent Docs, while the
    // path in the record still names the file itself.
    EXPECT_EQ(all[0].localIdentifierString(), id("Docs").string());
    EXPECT_EQ(all[0].rootRelativePath(), "/Docs/new.bin");
    EXPECT_TRUE(marked("Docs"));

    gatherer->addError(SyncError::Kind::rootDirectoryNotFound, std::nullopt, ErrorCategory::loop);
    // With neither an item nor a URL there is no directory to derive, yet the error must still be
    // kept and listed.
    EXPECT_EQ(count(ErrorCategory::loop), 1u);
}

// The download errors of one file may be recorded under the file itself and
// under its directory; removing them clears the marks of every item whose
// last record went, and of nothing else. A caller that knows the directory's
// identifier gets the same without the disk being read.
TEST_F(SyncErrorGathererTest, RemovingDownloadErrorsClearsEveryItemWhoseLastRecordWent)
{
    const fs::path file = root / "Docs" / "a.txt";
    // Both ways run through the same steps. The first returns a result that has to be checked; the
    // second is handed the directory's identifier by the caller.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> ways{
        {"by the file's path", [&](const fs::path& path) { ASSERT_TRUE(gatherer->removeDownloadErrors(path)); }},
        {"with the directory known",
         [&](const fs::path& path) { gatherer->removeDownloadErrorsInDirectory(path, id("Docs")); }},
    };
    for (const auto& [way, removeDownloadErrors] : ways) {
        SCOPED_TRACE(way);
        gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, file), id("Docs/a.txt"),
                           ErrorCategory::download);
        // Same file and category as the record above, but without an item, so it is filed under
        // Docs. Removal by path has to find both.
        gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, file), std::nullopt,
                           ErrorCategory::download);
        gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, root / "Docs" / "b.txt"),
                           id("Docs/b.txt"), ErrorCategory::download);
        // A record of another category for the same file, which the removal of download errors
        // must leave alone.
        gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, file), id("Docs/a.txt"),
                           ErrorCategory::upload);
        ASSERT_EQ(count(ErrorCategory::download), 3u);

        removeDownloadErrors(file);
        // Of the three download records, the two for a.txt are gone, one filed under the file and
        // one under Docs; the one for b.txt remains.
        EXPECT_EQ(count(ErrorCategory::download), 1u);
        EXPECT_EQ(count(ErrorCategory::upload), 1u);
        // a.txt keeps its upload record, b.txt its download record; the
        // directory is marked through both, its own record went.
        EXPECT_EQ(marks(), (std::vector<bool>{true, false, true, true, false}));
        EXPECT_EQ(recorded(), (std::vector<bool>{false, false, true, true, false}));

        // Removes what is left, so the second way starts from an empty gatherer and the same
        // counts hold for it.
        gatherer->removeErrors(id("Docs/a.txt"), ErrorCategory::upload);
        removeDownloadErrors(root / "Docs" / "b.txt");
        EXPECT_EQ(marks(), (std::vector<bool>{false, false, false, false, false}));
        EXPECT_EQ(recorded(), (std::vector<bool>{false, false, false, false, false}));
        EXPECT_TRUE(gatherer->allErrors().empty());
    }

    // The directory Gone does not exist, so no identifier can be found for it. The call reports
    // that as an error instead of treating it as nothing to remove.
    const auto missing = gatherer->removeDownloadErrors(root / "Gone" / "x.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SyncResolverError::Kind::unfulfilledRequirement);
}

TEST_F(SyncErrorGathererTest, CachedRemoteNamesAreTheStoredChildrenOfOneDirectory)
{
    auto item = [](const char* identifier, const char* parent, const char* name) {
        return APIItemWithHash(identifier, std::string(parent), name, ItemType::file, std::string("/") + name,
                               std::int64_t{1}, common::Date(std::chrono::seconds(1)), "nh", "ch", "mh", std::nullopt,
                               true, true, false);
    };
    ASSERT_TRUE(persistence->persist(item("r1", "P", "a.txt")));
    ASSERT_TRUE(persistence->persist(item("r2", "P", "B.txt")));
    // Has another parent, so its name must not show up among those of P.
    ASSERT_TRUE(persistence->persist(item("r3", "Q", "other.txt")));
    CachedRemoteNamesFetcher names(ItemIdentifier("P"), persistence);
    EXPECT_EQ(*names.fetchNamesOnRemote(), (std::set<std::string>{"a.txt", "B.txt"}));
    // A directory without stored children gives an empty set, not an error.
    EXPECT_EQ(*CachedRemoteNamesFetcher(ItemIdentifier("none"), persistence).fetchNamesOnRemote(),
              std::set<std::string>{});
}

} // namespace
} // namespace korvana::sync
