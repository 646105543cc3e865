#pragma once

#include <KorvanaPlatform/sqlite/DatabaseError.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <array>
#include <expected>
#include <optional>
#include <string_view>

namespace korvana::sync::persistence_detail {

/// The steps of the first version of the schema, in the order they apply.
enum class MigrationFirstVersionStep { first, second, third, fourth, fifth, sixth };
/// The steps of the second version of the schema, in the order they apply.
enum class MigrationSecondVersionStep {
    first,
    second,
    addUploadTemporaryTable,
    addLocalFilesWithoutContentHash,
    addLocalModificationTime,
    addLocalItemPathIndex,
    addHashItemIndex,
    addAPIItemPathIndex,
    addLocalBirthTime,
    addUnansweredDirectoryCreationTable,
    addRemoteItemPendingTransferIndex,
    addStatusAndDeletionIndexes
};

inline constexpr std::array allMigrationFirstVersionSteps{
    MigrationFirstVersionStep::first,  MigrationFirstVersionStep::second, MigrationFirstVersionStep::third,
    MigrationFirstVersionStep::fourth, MigrationFirstVersionStep::fifth,  MigrationFirstVersionStep::sixth};
inline constexpr std::array allMigrationSecondVersionSteps{
    MigrationSecondVersionStep::first, MigrationSecondVersionStep::second,
    MigrationSecondVersionStep::addUploadTemporaryTable, MigrationSecondVersionStep::addLocalFilesWithoutContentHash,
    MigrationSecondVersionStep::addLocalModificationTime, MigrationSecondVersionStep::addLocalItemPathIndex,
    MigrationSecondVersionStep::addHashItemIndex, MigrationSecondVersionStep::addAPIItemPathIndex,
    MigrationSecondVersionStep::addLocalBirthTime, MigrationSecondVersionStep::addUnansweredDirectoryCreationTable,
    MigrationSecondVersionStep::addRemoteItemPendingTransferIndex,
    MigrationSecondVersionStep::addStatusAndDeletionIndexes};

/// The identifier recorded in the database for a step; part of the file format.
std::string_view identifier(MigrationFirstVersionStep step) noexcept;
std::string_view identifier(MigrationSecondVersionStep step) noexcept;

void perform(MigrationFirstVersionStep step, platform::Database& db);
void perform(MigrationSecondVersionStep step, platform::Database& db);

/// Registers the steps in order and applies those the database has not
/// recorded; with `upTo`, only those up to and including that identifier.
struct PersistenceMigrator {
    PersistenceMigrator() = delete;
    static std::expected<void, platform::DatabaseError> perform(platform::DatabasePool& pool,
                                                                std::optional<std::string_view> upTo = std::nullopt);
};

} // namespace korvana::sync::persistence_detail
