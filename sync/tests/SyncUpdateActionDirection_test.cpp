/*
 * Runs a table of cases through SyncUpdateActionDirection, which turns the differences seen on the
 * server and on disk into one direction, a set of actions and a browse decision. Where the server
 * side yields an action, it alone decides; local differences set the actions only in rows whose
 * server side is empty. Browsing is decided apart from that, from the item type, the content
 * hashes of both sides and the error flag.
 */
#include <KorvanaSync/resolver/SyncUpdateActionDirection.h>

#include <gtest/gtest.h>

namespace korvana::sync {
namespace {

using enum SyncDifference;
using A = SyncUpdateAction;
using DirectionKind = SyncUpdateActionDirection::Kind;
constexpr auto browse = DirectoryBrowseAction::browseChildren;
constexpr auto stop = DirectoryBrowseAction::overridableStop;

TEST(SyncUpdateActionDirectionTest, TheServerSideWinsAndDirectoriesBrowseOnContentOrErrors)
{
    struct Row {
        SyncDifferences api;
        SyncDifferences local;
        ItemType type;
        bool hasSyncError;
        DirectionKind kind;
        SyncUpdateActions actions;
        // Not tied to the kind: a directory without differences but with a sync error expects no
        // action and is still browsed.
        DirectoryBrowseAction browseAction;
    };
    // With name changed on the server and parentID changed locally, the result is a local rename
    // alone; the local move is dropped, not merged in. A directory's contentHash leads to browsing
    // without an action, while on a file or an unknown item it gives updateData.
    const std::vector<Row> rows{
        {{}, {}, ItemType::file, false, DirectionKind::none, {}, stop},
        {{}, {}, ItemType::file, true, DirectionKind::none, {}, stop},
        {{}, {}, ItemType::directory, false, DirectionKind::none, {}, stop},
        {{}, {}, ItemType::directory, true, DirectionKind::none, {}, browse},
        {{contentHash}, {}, ItemType::directory, false, DirectionKind::none, {}, browse},
        {{}, {contentHash}, ItemType::directory, false, DirectionKind::none, {}, browse},
        {{name, contentHash}, {}, ItemType::directory, false, DirectionKind::locally, {A::rename}, browse},
        {{name}, {contentHash}, ItemType::directory, false, DirectionKind::locally, {A::rename}, browse},
        {{name}, {parentID}, ItemType::directory, false, DirectionKind::locally, {A::rename}, stop},
        {{}, {parentID, modifiedTime}, ItemType::directory, false, DirectionKind::remotely, {A::move, A::modifiedTime}, stop},
        {{contentHash}, {name}, ItemType::file, false, DirectionKind::locally, {A::updateData}, stop},
        {{}, {parentID, size}, ItemType::file, false, DirectionKind::remotely, {A::move, A::truncate}, stop},
        {{}, {contentHash}, ItemType::file, false, DirectionKind::remotely, {A::updateData}, stop},
        {{modifiedTime}, {contentHash}, ItemType::file, false, DirectionKind::locally, {A::modifiedTime}, stop},
        {{contentHash}, {}, ItemType::unknown, false, DirectionKind::locally, {A::updateData}, stop},
        {{}, {contentHash}, ItemType::unknown, true, DirectionKind::remotely, {A::updateData}, stop},
    };
    for (const auto& row : rows) {
        const SyncUpdateActionDirection direction(row.api, row.local, row.type, row.hasSyncError);
        SCOPED_TRACE(description(row.api) + " / " + description(row.local) + " -> " + direction.description());
        EXPECT_EQ(direction.kind(), row.kind);
        EXPECT_EQ(direction.actions(), row.actions);
        EXPECT_EQ(direction.browseAction(), row.browseAction);
    }
}

} // namespace
} // namespace korvana::sync
