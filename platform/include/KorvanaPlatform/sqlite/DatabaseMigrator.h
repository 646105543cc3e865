#pragma once

#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

class Database;
class DatabasePool;

/// Applies registered schema steps to a database, each at most once.
///
/// Applied steps are recorded by identifier in the table "schema_migrations"
/// (one column, "identifier TEXT PRIMARY KEY NOT NULL") of the same database.
/// `migrate` runs on the pool's writer, holding it for the whole run, and
/// applies the steps not yet recorded in registration order. Each step runs
/// in its own transaction together with the insert of its identifier, so a
/// failing step leaves neither its changes nor its record; earlier steps stay
/// applied and later ones are not attempted.
///
/// Foreign keys are switched off while a step runs (so a step may rebuild a
/// table) and checked with `PRAGMA foreign_key_check` before it commits: a
/// violation fails the step with `constraintForeignKey`.
class DatabaseMigrator {
public:
    static constexpr std::string_view tableName = "schema_migrations";

    using Migration = std::function<void(Database&)>;

    /// Adds a step. Identifiers must be unique (std::invalid_argument).
    void registerMigration(std::string identifier, Migration migration);

    /// Applies every unrecorded step; with `upTo`, only the unrecorded steps up
    /// to and including the step of that identifier (which must be
    /// registered). A `DatabaseError` of a step is returned; other exceptions
    /// propagate after the step's rollback.
    std::expected<void, DatabaseError> migrate(DatabasePool& pool,
                                               std::optional<std::string_view> upTo = std::nullopt) const;

    /// The registered identifiers, in registration order.
    std::vector<std::string> identifiers() const;

    /// The recorded identifiers, in the order they were recorded (empty when
    /// the bookkeeping table does not exist). Throws `DatabaseError`.
    std::vector<std::string> appliedIdentifiers(Database& db) const;
    /// Whether every registered step is recorded. Throws `DatabaseError`.
    bool hasCompletedMigrations(Database& db) const;

private:
    struct Step {
        std::string identifier;
        Migration migration;
    };
    std::vector<Step> steps_;
};

} // namespace korvana::platform
