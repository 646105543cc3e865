#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/transfers/PendingTransfer.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/Statement.h>

#include <cstdint>
#include <string>
#include <string_view>

// The schema of the sync database: how each table is created and altered by
// the migrations, the texts of its triggers (stored in the database file, so
// they are part of its format) and the hand-written statements over it. Each
// definition is a namespace-like type without instances. Every function that
// touches the database throws `platform::DatabaseError`.

namespace korvana::sync::persistence_detail {

/// The trigger texts and the recursive statements are written line by line:
/// each line is its count of leading tabs and its text; lines are joined by a
/// line feed, without a final one.
struct SqlLine {
    int tabs;
    std::string_view text;
};
std::string joinLines(std::initializer_list<SqlLine> lines);

struct LocalItemTableDefinition {
    LocalItemTableDefinition() = delete;
    static constexpr std::string_view tableName = "local_item";

    enum class Trigger { cleanupAfterDelete, resetMetaHash, resetNameHash };
    static std::string_view triggerName(Trigger trigger) noexcept;
    /// The CREATE TRIGGER text as the first migration writes it (double quotes).
    static std::string triggerText(Trigger trigger);
    static std::string requestCleanupAfterDelete() { return triggerText(Trigger::cleanupAfterDelete); }
    static std::string requestResetMetaHash() { return triggerText(Trigger::resetMetaHash); }
    static std::string requestResetNameHash() { return triggerText(Trigger::resetNameHash); }
    static void dropTrigger(Trigger trigger, platform::Database& db);

    static void create(platform::Database& db);
    static void alterForThirdStep(platform::Database& db);
    /// The exact modification time (nanoseconds since 1970) last read from
    /// disk, beside the whole-second `mtime` that the hashes use.
    static void addLocalModificationTime(platform::Database& db);
    /// An index on the parent path and the name, by which the local changes
    /// checker looks up every item it walks.
    static void addBirthTime(platform::Database& db);
    static void addPathIndex(platform::Database& db);
    static void addMarkedForDeletionIndex(platform::Database& db);

    static platform::Statement requestFilesWithoutTopLevelContentHash(std::int64_t maxItemCount,
                                                                      bool excludingMarkedForDeletion,
                                                                      platform::Database& db);
    static platform::Statement requestCountForFilesWithTopLevelContentHash(const ItemIdentifier& parentIdentifier,
                                                                           platform::Database& db);
    /// One row: the number of the directory's children and how many of them
    /// have a local content hash (a file's top-level one, a directory's own).
    static platform::Statement requestCountOfChildrenAndThoseWithContentHash(const ItemIdentifier& parentIdentifier,
                                                                            platform::Database& db);
    /// One value: 1 when a child of the directory lacks the content hash the
    /// count above counts, else 0; it stops at the first such child.
    static platform::Statement requestWhetherAChildLacksContentHash(const ItemIdentifier& parentIdentifier,
                                                                   platform::Database& db);
    static platform::Statement requestEligibleForMetaHashCalculation(platform::Database& db);
    static platform::Statement requestGetAllParents(const ItemIdentifier& localIdentifier, platform::Database& db);
    static platform::Statement requestGetAllChildrenOrderedByTreeLevel(const ItemIdentifier& parentLocalIdentifier,
                                                                       platform::Database& db);
    static platform::Statement requestGetResourceForks(const ItemIdentifier& parentIdentifier,
                                                       platform::Database& db);

    static std::string getAllParentsText();
    static std::string getAllChildrenOrderedByTreeLevelText();
};

struct RemoteItemTableDefinition {
    RemoteItemTableDefinition() = delete;
    static constexpr std::string_view tableName = "remote_item";

    enum class Trigger { cleanupAfterDelete, resetMetaHash, resetNameHash };
    static std::string_view triggerName(Trigger trigger) noexcept;
    static std::string triggerText(Trigger trigger);
    static std::string requestCleanupAfterDelete() { return triggerText(Trigger::cleanupAfterDelete); }
    static std::string requestResetMetaHash() { return triggerText(Trigger::resetMetaHash); }
    static std::string requestResetNameHash() { return triggerText(Trigger::resetNameHash); }
    static void dropTrigger(Trigger trigger, platform::Database& db);

    static void create(platform::Database& db);
    static void alterForSecondStep(platform::Database& db);
    static void addPendingTransferIndex(platform::Database& db);

    static platform::Statement requestGetOrphanChildren(PendingTransfer pendingTransfer, platform::Database& db);
    static platform::Statement requestGetOrphanChildrenIdentifiers(const ItemIdentifier& parentIdentifier,
                                                                   PendingTransfer pendingTransfer,
                                                                   platform::Database& db);
    static platform::Statement requestGetAllChildren(const ItemIdentifier& parentRemoteIdentifier,
                                                     platform::Database& db);
    static platform::Statement requestGetAllParents(const ItemIdentifier& remoteIdentifier, platform::Database& db);
    static platform::Statement requestEligibleForMetaHashCalculation(platform::Database& db);
    static platform::Statement requestDeleteAllOrphanItems(platform::Database& db);
    /// What makes the remote item named `r` in a statement an orphan: no
    /// local item links to it and no download is pending for it, with the
    /// download's stored value given as `download` (a bound "?" or quoted).
    static std::string orphanCondition(std::string_view r, std::string_view download);

    static std::string getAllChildrenText();
    static std::string getAllParentsText();
};

struct APIItemTableDefinition {
    APIItemTableDefinition() = delete;
    static constexpr std::string_view tableName = "api_item";
    static void create(platform::Database& db);
    static void alterForSecondStep(platform::Database& db);
    static void addTeamfolder(platform::Database& db);
    static void addPathIndex(platform::Database& db);
};

struct FileContentHashTableDefinition {
    FileContentHashTableDefinition() = delete;
    static constexpr std::string_view tableName = "multi_level_hash";
    /// The index `addItemIndex` makes: the hashes by item and type, the rows
    /// of one item and type in rowid order.
    static constexpr std::string_view itemIndexName = "multi_level_hash_on_item_id_and_type";
    static void create(platform::Database& db);
    static void addItemIndex(platform::Database& db);
    static platform::Statement requestDeleteOrphanLocalHashes(platform::Database& db);
    static platform::Statement requestDeleteOrphanRemoteHashes(platform::Database& db);
    /// One item identifier of the local (remote) hashes that
    /// `requestDeleteOrphanLocalHashes` (`...RemoteHashes`) would delete; no
    /// row when it would delete none.
    static platform::Statement requestFirstOrphanLocalHash(platform::Database& db);
    static platform::Statement requestFirstOrphanRemoteHash(platform::Database& db);
};

struct SingleLevelHashTableDefinition {
    SingleLevelHashTableDefinition() = delete;
    static constexpr std::string_view tableName = "single_level_hash";
    static void create(platform::Database& db);
    static platform::Statement requestDeleteOrphanLocalHashes(platform::Database& db);
    static platform::Statement requestDeleteOrphanRemoteHashes(platform::Database& db);
    /// As `FileContentHashTableDefinition::requestFirstOrphanLocalHash`, for this table.
    static platform::Statement requestFirstOrphanLocalHash(platform::Database& db);
    static platform::Statement requestFirstOrphanRemoteHash(platform::Database& db);
};

struct ItemSyncStatusTableDefinition {
    ItemSyncStatusTableDefinition() = delete;
    static constexpr std::string_view tableName = "item_sync_status";
    static void create(platform::Database& db);
    static void addCaseIndex(platform::Database& db);
};

struct NonReadableItemTableDefinition {
    NonReadableItemTableDefinition() = delete;
    static constexpr std::string_view tableName = "non_readable_item";
    static void create(platform::Database& db);
    static void addStateCategory(platform::Database& db);
    static void addOptionalLocalIdentifier(platform::Database& db);
    /// The index of the items by their parent, made where it is missing: on
    /// every opening, so that a database made before it gets it too.
    static void ensureParentIndex(platform::Database& db);
    static constexpr std::string_view parentIndexName = "non_readable_item_on_parent_remote_id";
};

struct ErrorPropagationTableDefinition {
    ErrorPropagationTableDefinition() = delete;
    static constexpr std::string_view tableName = "error_propagation";
    static void create(platform::Database& db);
};

/// The local files that have no top-level content hash, with their tree level,
/// kept up to date by triggers on `local_item` and `multi_level_hash`, so that
/// the files still to hash are found without looking at every stored file.
struct LocalFileWithoutContentHashTableDefinition {
    LocalFileWithoutContentHashTableDefinition() = delete;
    static constexpr std::string_view tableName = "local_file_without_content_hash";
    /// Creates the table, its index and its triggers, and fills it from the
    /// rows already stored.
    static void create(platform::Database& db);
};

struct TrackedUploadTableDefinition {
    TrackedUploadTableDefinition() = delete;
    static constexpr std::string_view tableName = "tracked_upload";
    static void create(platform::Database& db);
};

/// The directory creations whose answer never came, by local identifier
/// (`UnansweredDirectoryCreation`). Triggers drop a row when its local item is
/// deleted, takes another identifier or is linked to a remote item, and when
/// the remote item of its parent is deleted.
struct UnansweredDirectoryCreationTableDefinition {
    UnansweredDirectoryCreationTableDefinition() = delete;
    static constexpr std::string_view tableName = "unanswered_directory_creation";
    static void create(platform::Database& db);
};

/// The joined read of every file of one local directory with its hashes and
/// status (one row per file and matching hash combination).
std::string cachedLocalHashesAndIdentifiersText();

} // namespace korvana::sync::persistence_detail
