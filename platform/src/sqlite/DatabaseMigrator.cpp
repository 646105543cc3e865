/*
 * Brings a database up to date by running registered steps in registration order, skipping those
 * whose identifiers a bookkeeping table already records. Each pending step runs on the pool's
 * writer in its own transaction, with foreign key enforcement off, and is recorded once a check
 * finds no violations. A failing step ends the run but leaves earlier ones committed, so a later
 * call resumes there.
 */
#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabaseMigrator.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace korvana::platform {

namespace {

const std::string& bookkeepingTable()
{
    static const std::string name(DatabaseMigrator::tableName);
    return name;
}

void enableForeignKeysQuietly(Database& db)
{
    try {
        db.execute("PRAGMA foreign_keys = ON");
    } catch (const DatabaseError&) {
        // Reported failure is the step's own.
    }
}

} // namespace

void DatabaseMigrator::registerMigration(std::string identifier, Migration migration)
{
    // Two steps sharing an identifier would both run in one call, and the second insert would
    // break the primary key.
    if (std::ranges::any_of(steps_, [&](const Step& step) { return step.identifier == identifier; })) {
        throw std::invalid_argument("migration \"" + identifier + "\" is already registered");
    }
    steps_.push_back(Step{std::move(identifier), std::move(migration)});
}

std::vector<std::string> DatabaseMigrator::identifiers() const
{
    std::vector<std::string> result;
    for (const auto& step : steps_) {
        result.push_back(step.identifier);
    }
    return result;
}

std::vector<std::string> DatabaseMigrator::appliedIdentifiers(Database& db) const
{
    // A database never migrated has no table, which means nothing applied.
    if (!db.tableExists(bookkeepingTable())) {
        return {};
    }
    return db.fetchValues<std::string>("SELECT identifier FROM " + Database::quoteIdentifier(bookkeepingTable())
                                       + " ORDER BY rowid");
}

bool DatabaseMigrator::hasCompletedMigrations(Database& db) const
{
    const auto applied = appliedIdentifiers(db);
    const std::set<std::string> recorded(applied.begin(), applied.end());
    // Records of unregistered steps are ignored, and with no steps registered the answer is true.
    return std::ranges::all_of(steps_, [&](const Step& step) { return recorded.contains(step.identifier); });
}

std::expected<void, DatabaseError> DatabaseMigrator::migrate(DatabasePool& pool, std::optional<std::string_view> upTo) const
{
    // Refused before anything runs: the loop below would never meet an unknown name and would
    // apply every step.
    if (upTo && std::ranges::none_of(steps_, [&](const Step& step) { return step.identifier == *upTo; })) {
        return std::unexpected(
            DatabaseError(DatabaseError::misuse, "no migration registered as \"" + std::string(*upTo) + "\""));
    }
    const std::string table = Database::quoteIdentifier(bookkeepingTable());
    return pool.writeWithoutTransaction([&](Database& db) {
        db.execute("CREATE TABLE IF NOT EXISTS " + table + " (identifier TEXT PRIMARY KEY NOT NULL)");
        const auto applied = appliedIdentifiers(db);
        const std::set<std::string> recorded(applied.begin(), applied.end());
        for (const auto& step : steps_) {
            if (!recorded.contains(step.identifier)) {
                // Foreign keys can only be switched outside a transaction.
                db.execute("PRAGMA foreign_keys = OFF");
                try {
                    db.inTransaction([&] {
                        step.migration(db);
                        // Enforcement was off, so broken references surface only here; the first
                        // one found aborts the step before its commit.
                        if (const auto violation = db.fetchOne("PRAGMA foreign_key_check")) {
                            throw DatabaseError(DatabaseError::constraintForeignKey,
                                                "FOREIGN KEY constraint violation - from "
                                                    + violation->get<std::string>("table") + " to "
                                                    + violation->get<std::string>("parent") + " after migration \""
                                                    + step.identifier + "\"",
                                                "PRAGMA foreign_key_check");
                        }
                        // Shares the migration's transaction, so that a step and its record are
                        // kept or lost together.
                        db.execute("INSERT INTO " + table + " (identifier) VALUES (?)", step.identifier);
                    });
                } catch (...) {
                    // The writer serves later writes, which would otherwise go unenforced.
                    enableForeignKeysQuietly(db);
                    throw;
                }
                db.execute("PRAGMA foreign_keys = ON");
            }
            // Tested for skipped steps too: with a, b, c registered and b already recorded, `upTo`
            // b still stops before c.
            if (upTo && step.identifier == *upTo) {
                break;
            }
        }
    });
}

} // namespace korvana::platform
