/*
 * Brings a sync database's schema up to date by registering named migrations with a
 * DatabaseMigrator and running them on a pool. Two enums list the steps, and for either one an
 * identifier overload gives the registered name and a perform overload does the schema work. The
 * migrator's entry point walks the first list, then the second, and the work runs through the
 * stored callbacks. Order matters, because later steps alter or index tables that earlier ones
 * create.
 */
#include "persistence/PersistenceMigrator.h"

#include "persistence/TableDefinitions.h"

#include <KorvanaPlatform/sqlite/DatabaseMigrator.h>

#include <string>

namespace korvana::sync::persistence_detail {

// Returns views of string literals, which live for the whole program, so callers may keep them.
// The text is the key a migration is registered under, so renaming one breaks the match with names
// already recorded in existing databases.
std::string_view identifier(MigrationFirstVersionStep step) noexcept
{
    switch (step) {
    case MigrationFirstVersionStep::first:
        return "firstStep";
    case MigrationFirstVersionStep::second:
        return "secondStep";
    case MigrationFirstVersionStep::third:
        return "thirdStep";
    case MigrationFirstVersionStep::fourth:
        return "fourthStep";
    case MigrationFirstVersionStep::fifth:
        return "fifth"; // recorded without a suffix by the first engine that wrote it
    case MigrationFirstVersionStep::sixth:
        return "sixthStep";
    }
    // Reached when the value matches no case. A new enumerator without its own case would
    // therefore share the name of the first step, so add both together.
    return "firstStep";
}

// These names share one migrator with the first list and must differ from it, hence the suffix:
// "firstStepSecondVersion" stands beside "firstStep".
std::string_view identifier(MigrationSecondVersionStep step) noexcept
{
    switch (step) {
    case MigrationSecondVersionStep::first:
        return "firstStepSecondVersion";
    case MigrationSecondVersionStep::second:
        return "secondStepSecondVersion";
    case MigrationSecondVersionStep::addUploadTemporaryTable:
        return "addUploadTemporaryTable";
    case MigrationSecondVersionStep::addLocalFilesWithoutContentHash:
        return "addLocalFilesWithoutContentHash";
    case MigrationSecondVersionStep::addLocalModificationTime:
        return "addLocalModificationTime";
    case MigrationSecondVersionStep::addLocalItemPathIndex:
        return "addLocalItemPathIndex";
    case MigrationSecondVersionStep::addHashItemIndex:
        return "addHashItemIndex";
    case MigrationSecondVersionStep::addAPIItemPathIndex:
        return "addAPIItemPathIndex";
    case MigrationSecondVersionStep::addLocalBirthTime:
        return "addLocalBirthTime";
    case MigrationSecondVersionStep::addUnansweredDirectoryCreationTable:
        return "addUnansweredDirectoryCreationTable";
    case MigrationSecondVersionStep::addRemoteItemPendingTransferIndex:
        return "addRemoteItemPendingTransferIndex";
    case MigrationSecondVersionStep::addStatusAndDeletionIndexes:
        return "addStatusAndDeletionIndexes";
    }
    return "firstStepSecondVersion";
}

namespace {

// Works on its own copy and swaps characters one for one, so the length stays the same and "abc"
// in double quotes becomes 'abc'. It does not parse SQL: a double-quoted identifier, or a double
// quote inside a literal, is changed too.
std::string withSingleQuotes(std::string text)
{
    for (char& character : text) {
        if (character == '"') {
            character = '\'';
        }
    }
    return text;
}

} // namespace

void perform(MigrationFirstVersionStep step, platform::Database& db)
{
    switch (step) {
    case MigrationFirstVersionStep::first:
        LocalItemTableDefinition::create(db);
        RemoteItemTableDefinition::create(db);
        FileContentHashTableDefinition::create(db);
        SingleLevelHashTableDefinition::create(db);
        APIItemTableDefinition::create(db);
        return;
    // Creates the non-readable item table that the fourth and sixth steps extend, so it has to run
    // before both.
    case MigrationFirstVersionStep::second:
        RemoteItemTableDefinition::alterForSecondStep(db);
        APIItemTableDefinition::alterForSecondStep(db);
        NonReadableItemTableDefinition::create(db);
        ErrorPropagationTableDefinition::create(db);
        return;
    case MigrationFirstVersionStep::third:
        LocalItemTableDefinition::alterForThirdStep(db);
        return;
    case MigrationFirstVersionStep::fourth:
        NonReadableItemTableDefinition::addStateCategory(db);
        return;
    // The status index added by the last step of the second list is built on this table.
    case MigrationFirstVersionStep::fifth:
        ItemSyncStatusTableDefinition::create(db);
        return;
    case MigrationFirstVersionStep::sixth:
        NonReadableItemTableDefinition::addOptionalLocalIdentifier(db);
        return;
    }
}

// Assumes the first list has been applied: apart from the upload, missing-hash and
// directory-creation tables created here, these steps change tables that come from it.
void perform(MigrationSecondVersionStep step, platform::Database& db)
{
    switch (step) {
    case MigrationSecondVersionStep::first:
        APIItemTableDefinition::addTeamfolder(db);
        return;
    case MigrationSecondVersionStep::second:
        // The first two triggers of each table are written again with single
        // quotes: in SQL a double-quoted token names a column when one of that
        // name exists and is only taken as a text otherwise.
        for (const auto trigger :
             {LocalItemTableDefinition::Trigger::cleanupAfterDelete, LocalItemTableDefinition::Trigger::resetMetaHash}) {
            // The drop comes first because SQLite refuses to create a trigger whose name is
            // already taken.
            LocalItemTableDefinition::dropTrigger(trigger, db);
            db.execute(withSingleQuotes(LocalItemTableDefinition::triggerText(trigger)));
        }
        for (const auto trigger : {RemoteItemTableDefinition::Trigger::cleanupAfterDelete,
                                   RemoteItemTableDefinition::Trigger::resetMetaHash}) {
            RemoteItemTableDefinition::dropTrigger(trigger, db);
            db.execute(withSingleQuotes(RemoteItemTableDefinition::triggerText(trigger)));
        }
        return;
    case MigrationSecondVersionStep::addUploadTemporaryTable:
        TrackedUploadTableDefinition::create(db);
        return;
    case MigrationSecondVersionStep::addLocalFilesWithoutContentHash:
        LocalFileWithoutContentHashTableDefinition::create(db);
        return;
    case MigrationSecondVersionStep::addLocalModificationTime:
        LocalItemTableDefinition::addLocalModificationTime(db);
        return;
    case MigrationSecondVersionStep::addLocalItemPathIndex:
        LocalItemTableDefinition::addPathIndex(db);
        return;
    case MigrationSecondVersionStep::addHashItemIndex:
        FileContentHashTableDefinition::addItemIndex(db);
        return;
    case MigrationSecondVersionStep::addAPIItemPathIndex:
        APIItemTableDefinition::addPathIndex(db);
        return;
    case MigrationSecondVersionStep::addLocalBirthTime:
        LocalItemTableDefinition::addBirthTime(db);
        return;
    case MigrationSecondVersionStep::addUnansweredDirectoryCreationTable:
        UnansweredDirectoryCreationTableDefinition::create(db);
        return;
    case MigrationSecondVersionStep::addRemoteItemPendingTransferIndex:
        RemoteItemTableDefinition::addPendingTransferIndex(db);
        return;
    // One step covers two tables, so both indexes are recorded under a single name.
    case MigrationSecondVersionStep::addStatusAndDeletionIndexes:
        ItemSyncStatusTableDefinition::addCaseIndex(db);
        LocalItemTableDefinition::addMarkedForDeletionIndex(db);
        return;
    }
}

// A failure reported by the migrator is handed back to the caller unchanged, and so is upTo handed
// to the migrator.
std::expected<void, platform::DatabaseError> PersistenceMigrator::perform(platform::DatabasePool& pool,
                                                                          std::optional<std::string_view> upTo)
{
    platform::DatabaseMigrator migrator;
    for (const auto step : allMigrationFirstVersionSteps) {
        // The lambda copies step because it runs later, inside migrate, when the loop variable is
        // gone. The namespace qualifier is needed since a plain perform would find this member
        // function and hide the free overloads.
        migrator.registerMigration(std::string(identifier(step)),
                                   [step](platform::Database& db) { persistence_detail::perform(step, db); });
    }
    // Registered after the first list so that the tables these steps touch exist; here the type of
    // step selects the second pair of overloads.
    for (const auto step : allMigrationSecondVersionSteps) {
        migrator.registerMigration(std::string(identifier(step)),
                                   [step](platform::Database& db) { persistence_detail::perform(step, db); });
    }
    // No schema work happens before this call; the loops above just fill the migrator.
    return migrator.migrate(pool, upTo);
}

} // namespace korvana::sync::persistence_detail
