// Conflict copies on a real sync root and a real sync database; the
// transfers go to recording queues.

#include "support/ItemValues.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/core/ConflictSuffix.h>
#include <KorvanaSync/resolver/ConflictCopyTask.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace korvana::sync {
namespace {

using testing::sampleServerDate;

namespace fs = std::filesystem;
using namespace testing;


// Each test links a file through linkedFile, hands it to a fresh ConflictCopyTask through copy,
// and then compares what the disk, the database and the recording queues hold. The container
// passed in is checked as well, because the task changes it in place.
class ConflictCopyTaskTest : public ::testing::Test {
protected:
    /// The file at `name` below the root, stored linked to "r-<name>".
    std::shared_ptr<LocalFileContainer> linkedFile(const std::string& name, const std::string& content)
    {
        writeFile(world.root / name, content);
        // The record is linked to the same "r-<name>" identifier that copy later presents as the
        // server's version, so the task sees a conflict on one remote item and not two unrelated
        // files.
        world.storeLinked(world.root / name, *serverVersion(name));
        return *world.persistence->fetchLocalFileContainer(world.id(world.root / name));
    }
    static std::shared_ptr<const SyncAPIItemWithHash> serverVersion(const std::string& name)
    {
        return std::make_shared<APIItemWithHash>("r-" + name, "r-home", name, ItemType::file, "/" + name, 6,
                                                 sampleServerDate, std::string(40, 'a'), "ch", "mh", std::nullopt, true,
                                                 true, false);
    }
    common::Result<void, SyncResolverError> copy(const std::shared_ptr<LocalFileContainer>& file,
                                                 const std::string& name)
    {
        ConflictCopyTask task(std::string(conflict_suffix::defaultSuffix), world.root, uploader, downloader,
                              world.persistence);
        return task.perform(file, serverVersion(name));
    }
    /// Every write of a local record fails from now on, as a second
    /// connection to the database file arranges.
    void refuseLocalRecordWrites()
    {
        // The triggers are created without TEMP, so they belong to the schema in the database
        // file: they outlive this connection and also bind the connections of world.persistence.
        // Call this after linkedFile, whose own store would be refused too. Reads still work,
        // which lets a test fetch the record afterwards.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((world.temp.path() / "db" / "sync.sqlite").c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db,
                                    "CREATE TRIGGER refuse_insert BEFORE INSERT ON local_item "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                                    "CREATE TRIGGER refuse_update BEFORE UPDATE ON local_item "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                    nullptr, nullptr, &message);
        // SQLite leaves the message null on success, so it is replaced by an empty text before
        // streaming; sqlite3_free accepts null.
        EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Declared before world, whose initializer uses it: members are built in the order they are
    // declared.
    std::shared_ptr<RemoteOpsFakeHost> host = std::make_shared<RemoteOpsFakeHost>();
    RemoteOpsWorld world{host};
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
};

TEST_F(ConflictCopyTaskTest, ConflictNamesKeepOnlyTheLastExtensionAfterTheSuffix)
{
    struct Row {
        std::string name;
        std::int64_t attempts;
        std::string expected;
    };
    // With 0 attempts the suffix stands alone, from 1 on the number follows it in parentheses.
    // Only the last extension moves behind the suffix, so "archive.tar.gz" splits into
    // "archive.tar" and ".gz", while ".bashrc" counts as all stem and gets the suffix at its end.
    for (const auto& row : std::vector<Row>{{"Budget.xlsx", 0, "Budget-konflikt.xlsx"},
                                            {"Budget.xlsx", 1, "Budget-konflikt(1).xlsx"},
                                            {"Budget.xlsx", 12, "Budget-konflikt(12).xlsx"},
                                            {"archive.tar.gz", 0, "archive.tar-konflikt.gz"},
                                            {".bashrc", 0, ".bashrc-konflikt"},
                                            {"README", 0, "README-konflikt"},
                                            {"README", 2, "README-konflikt(2)"}}) {
        SCOPED_TRACE(row.name);
        writeFile(world.root / row.name, "x");
        auto file = *LocalFileContainer::make(world.root / row.name, {}, world.root, *world.persistence, false);
        EXPECT_EQ(file->conflictName(conflict_suffix::defaultSuffix, row.attempts), row.expected);
    }
}

TEST_F(ConflictCopyTaskTest, TheCopyIsUnlinkedStoredAndUploadedWhileTheServersVersionIsDownloaded)
{
    auto file = linkedFile("archive.tar.gz", "mine");
    // Occupies the name the task would try first, which forces it on to another one and shows that
    // an existing copy is not overwritten.
    writeFile(world.root / "archive.tar-konflikt.gz", "an older copy");
    ASSERT_TRUE(copy(file, "archive.tar.gz"));

    // The conflict name was taken: the rename chose a numbered variant.
    const std::string copyName = file->item().name();
    EXPECT_NE(copyName, "archive.tar-konflikt.gz");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The test leaves open which number the rename picks.
    EXPECT_EQ(copyName.rfind("archive.tar-konflikt", 0), 0U) << copyName;
    EXPECT_EQ(readFile(world.root / copyName), "mine");
    EXPECT_EQ(readFile(world.root / "archive.tar-konflikt.gz"), "an older copy");
    EXPECT_FALSE(fs::exists(world.root / "archive.tar.gz")) << "free for the download";

    const auto stored = world.stored(world.root / copyName);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name(), copyName);
    EXPECT_EQ(stored->remoteIdentifier(), std::nullopt);
    // The missing link is checked twice, in the record's own field and through the lookup by path.
    // A link left behind would tie the copy to the server's item, which the download is about to
    // bring back under the first name.
    EXPECT_EQ(world.linkedRemote(world.root / copyName), std::nullopt);

    const auto uploads = uploader->uploads();
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(uploads[0].container->item().remoteIdentifier(), std::nullopt) << "uploaded as a new file";
    EXPECT_EQ(uploads[0].priority, UploadPriority::normal);
    const auto downloads = downloader->requestedDownloads();
    ASSERT_EQ(downloads.size(), 1U);
    // The download targets the original path, not the copy's, which is why the rename has to free
    // that name first.
    EXPECT_EQ(downloads[0], std::make_pair(std::string("r-archive.tar.gz"), world.root / "archive.tar.gz"));
}

TEST_F(ConflictCopyTaskTest, AVanishedFileChangesNothing)
{
    auto file = linkedFile("gone.txt", "mine");
    // The record stays in the database and only the file goes, so the task meets a linked item
    // with nothing on disk to rename.
    fs::remove(world.root / "gone.txt");
    const auto result = copy(file, "gone.txt");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::notFoundOnFileSystem);
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(downloader->requestedDownloads().empty());
}

TEST_F(ConflictCopyTaskTest, AFailingStoreGivesTheFileItsFirstNameBack)
{
    auto file = linkedFile("notes.txt", "mine");
    // Taken while the record is known to be good. Fetching by identifier later finds the record
    // whatever name it carries, so a wrong name would show up in the comparison and not as a
    // missing row.
    const ItemIdentifier local = world.id(world.root / "notes.txt");
    refuseLocalRecordWrites();
    const auto result = copy(file, "notes.txt");
    ASSERT_FALSE(result);

    EXPECT_EQ(readFile(world.root / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(world.root / "notes-konflikt.txt"));
    const auto stored = *world.persistence->fetchLocalItem(local);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name(), "notes.txt");
    EXPECT_EQ(stored->remoteIdentifier(), ItemIdentifier("r-notes.txt"));
    // The caller still holds this container, so its name and link must be back as well as the
    // disk's; otherwise it would describe a copy that does not exist.
    EXPECT_EQ(file->item().name(), "notes.txt");
    EXPECT_EQ(file->item().remoteIdentifier(), ItemIdentifier("r-notes.txt"));
    // Neither transfer may be queued after a failed store: a download to "notes.txt" would meet
    // the user's own file, which is back under that name.
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(downloader->requestedDownloads().empty());
}

} // namespace
} // namespace korvana::sync
