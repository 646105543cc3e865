/*
 * Checks how often unchanged content may be uploaded again, using a table held in memory. The
 * tracker and the test share that table: the tracker counts uploads in it, while the test seeds a
 * row, reads counts back and switches failures on. The test is one long sequence in which each
 * count builds on the uploads before it, so moving a step changes the results after it.
 */
#include <KorvanaSync/transfers/KvUploadTracker.h>

#include <gtest/gtest.h>

#include <map>

namespace korvana::sync {
namespace {

/// The tracker's table in memory, with a switch that makes every access fail.
class InMemoryTrackedUploads final : public TrackedUploadPersistenceManager {
public:
    common::Result<std::optional<TrackedUpload>, SyncResolverError> fetchTrackedUpload(
        const ItemIdentifier& remoteIdentifier) override
    {
        if (failing) {
            return std::unexpected(SyncResolverError::databaseError("down"));
        }
        const auto found = rows.find(remoteIdentifier);
        return found == rows.end() ? std::nullopt : std::optional<TrackedUpload>(found->second);
    }
    common::Result<void, SyncResolverError> persistTrackedUpload(const TrackedUpload& upload) override
    {
        if (failing) {
            return std::unexpected(SyncResolverError::databaseError("down"));
        }
        rows[upload.remoteIdentifier] = upload;
        return {};
    }
    common::Result<void, SyncResolverError> deleteTrackedUpload(const TrackedUpload& upload) override
    {
        rows.erase(upload.remoteIdentifier);
        return {};
    }
    common::Result<void, SyncResolverError> resetTrackedUploads() override
    {
        rows.clear();
        return {};
    }

    std::map<ItemIdentifier, TrackedUpload> rows;
    bool failing = false;
};

TEST(KvUploadTrackerTest, RefusesTheSameContentAfterTheLimitAndRestartsForNewContent)
{
    auto table = std::make_shared<InMemoryTrackedUploads>();
    table->rows[ItemIdentifier("old")] = {ItemIdentifier("old"), "h", 5};
    // The limits are 20 uploads for canUpload and 2 for canUploadForMissingContentHash. After 19
    // uploads of "h" canUpload still agrees, and after the 20th it refuses.
    KvUploadTracker tracker(20, 2, table);
    EXPECT_TRUE(table->rows.empty()) << "a new tracker starts with no counts";

    const ItemIdentifier file("r1");
    EXPECT_TRUE(tracker.canUpload(file, "h"));
    EXPECT_TRUE(tracker.canUploadForMissingContentHash(file));
    for (int upload = 1; upload <= 19; ++upload) {
        tracker.trackSuccessfulUpload(file, "h");
    }
    EXPECT_TRUE(tracker.canUpload(file, "h"));
    tracker.trackSuccessfulUpload(file, "h");
    EXPECT_FALSE(tracker.canUpload(file, "h"));
    EXPECT_TRUE(tracker.canUpload(file, "H")) << "letter case makes other content";
    EXPECT_FALSE(tracker.canUploadForMissingContentHash(file));

    tracker.trackSuccessfulUpload(file, "other");
    // Other content replaces the row rather than adding to it, so the count drops from 20 to 1 and
    // "h" may be uploaded again.
    EXPECT_EQ(table->rows.at(file).uploadCount, 1);
    EXPECT_TRUE(tracker.canUpload(file, "h"));
    EXPECT_TRUE(tracker.canUploadForMissingContentHash(file));
    tracker.trackSuccessfulUpload(file, "other");
    EXPECT_FALSE(tracker.canUploadForMissingContentHash(file));

    table->failing = true;
    EXPECT_TRUE(tracker.canUploadForMissingContentHash(file)) << "a failed read lets the upload go ahead";
    tracker.trackSuccessfulUpload(file, "other"); // logged, never thrown
    table->failing = false;
    // Still 2, not 3: the upload tracked while the table was failing left no count behind.
    EXPECT_EQ(table->rows.at(file).uploadCount, 2);
}

} // namespace
} // namespace korvana::sync
