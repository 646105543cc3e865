/*
 * Tests the migrator that applies named schema steps to a SQLite database and records which ones
 * are done. The fixture opens a pool on a file in a temporary folder and builds the same three
 * steps on demand, with the middle one failing if asked. What has been applied is read back from
 * the database, while `runs` counts in memory how often each step was called. Comparing the two
 * shows which steps were skipped, rolled back or repeated.
 */
#include "DatabaseTestSupport.h"

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabaseMigrator.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using korvana::platform::Database;
using korvana::platform::DatabaseError;
using korvana::platform::DatabaseMigrator;
using korvana::platform::DatabasePool;
using korvana::platform::testing::openPool;
using korvana::platform::testing::TemporaryFolder;

namespace {

class DatabaseMigratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool = openPool(folder.path() / "migrated.sqlite");
        ASSERT_TRUE(pool);
    }

    /// Steps "a", "b", "c"; "b" fails after its change when `failing` is set.
    DatabaseMigrator migrator(bool failing)
    {
        DatabaseMigrator result;
        result.registerMigration("a", [this](Database& db) {
            ++runs["a"];
            db.execute("CREATE TABLE parent (id TEXT PRIMARY KEY)");
        });
        result.registerMigration("b", [this, failing](Database& db) {
            ++runs["b"];
            db.execute("CREATE TABLE child (parent_id TEXT REFERENCES parent(id))");
            if (failing) {
                // The table already has an `id` column from step "a", so SQLite refuses this after
                // `child` has been created. The step thus fails with a change to undo.
                db.execute("ALTER TABLE parent ADD COLUMN id TEXT"); // duplicate column
            }
        });
        result.registerMigration("c", [this](Database& db) {
            ++runs["c"];
            db.execute("ALTER TABLE child ADD COLUMN note TEXT");
        });
        return result;
    }

    std::vector<std::string> applied(const DatabaseMigrator& migrator)
    {
        // The placeholder keeps a failed read from passing as an empty list of steps.
        return pool->read([&](Database& db) { return migrator.appliedIdentifiers(db); }).value_or(std::vector<std::string>{"?"});
    }

    bool tableExists(const char* table)
    {
        return pool->read([&](Database& db) { return db.tableExists(table); }).value();
    }

    // Declared before the pool and so destroyed after it, because the pool's database file lives
    // in this folder.
    TemporaryFolder folder;
    std::shared_ptr<DatabasePool> pool;
    // Not part of the database, so a rollback does not undo these counts.
    std::map<std::string, int> runs;
};

TEST_F(DatabaseMigratorTest, AppliesStepsOnceInRegistrationOrder)
{
    const auto steps = migrator(false);
    // Reading the record has to work before the first run too, and then gives an empty list.
    EXPECT_TRUE(applied(steps).empty());
    ASSERT_TRUE(steps.migrate(*pool).has_value());
    // The second run finds all three steps recorded and calls none of them, so each count below
    // stays at 1.
    ASSERT_TRUE(steps.migrate(*pool).has_value());
    EXPECT_EQ(applied(steps), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(runs, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    EXPECT_TRUE(pool->read([&](Database& db) { return steps.hasCompletedMigrations(db); }).value());
    EXPECT_TRUE(pool->read([](Database& db) { return db.tableExists(DatabaseMigrator::tableName); }).value());
}

TEST_F(DatabaseMigratorTest, AFailingStepLeavesNeitherItsChangesNorItsRecordAndALaterRunResumes)
{
    const auto result = migrator(true).migrate(*pool);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), DatabaseError::error);
    // The error carries the statement that failed, not the first one of the step.
    EXPECT_EQ(result.error().sql(), "ALTER TABLE parent ADD COLUMN id TEXT");
    // A new migrator gives the right answer because the record is in the database and not in the
    // object.
    EXPECT_EQ(applied(migrator(false)), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(tableExists("parent"));
    EXPECT_FALSE(tableExists("child"));
    // The run stops at the failing step, so "c" is not called at all.
    EXPECT_EQ(runs.count("c"), 0u);
    EXPECT_FALSE(pool->read([&](Database& db) { return migrator(false).hasCompletedMigrations(db); }).value());

    const auto fixed = migrator(false);
    ASSERT_TRUE(fixed.migrate(*pool).has_value());
    EXPECT_EQ(applied(fixed), (std::vector<std::string>{"a", "b", "c"}));
    // "b" counts 2, once for the rolled-back attempt and once for the good one. "a" was already
    // recorded and is not repeated.
    EXPECT_EQ(runs, (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 1}}));
}

TEST_F(DatabaseMigratorTest, StopsAfterTheRequestedStep)
{
    const auto steps = migrator(false);
    ASSERT_TRUE(steps.migrate(*pool, "b").has_value());
    EXPECT_EQ(applied(steps), (std::vector<std::string>{"a", "b"}));
    // A name that was not registered is reported as misuse instead of running the steps that are
    // left.
    const auto unknown = steps.migrate(*pool, "z");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code(), DatabaseError::misuse);
    // Without a target the run goes on to the last step, so only "c" is still to do here.
    ASSERT_TRUE(steps.migrate(*pool).has_value());
    EXPECT_EQ(applied(steps), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DatabaseMigratorTest, ChecksForeignKeysAtTheEndOfEachStep)
{
    DatabaseMigrator steps;
    steps.registerMigration("schema", [](Database& db) {
        db.execute("CREATE TABLE parent (id TEXT PRIMARY KEY)");
        db.execute("CREATE TABLE child (parent_id TEXT REFERENCES parent(id) ON DELETE CASCADE)");
    });
    // Keys are off during a step, so a table can be rebuilt with rows that
    // are consistent again by the end of it.
    steps.registerMigration("rebuild", [](Database& db) {
        // The child comes before its parent. With keys enforced on each statement this insert
        // would fail, but by the end of the step the row has its parent.
        db.execute("INSERT INTO child VALUES ('later')");
        db.execute("INSERT INTO parent VALUES ('later')");
    });
    // No parent "nobody" is ever added, so the insert itself succeeds and the check at the end of
    // the step fails.
    steps.registerMigration("dangling", [](Database& db) { db.execute("INSERT INTO child VALUES ('nobody')"); });
    const auto result = steps.migrate(*pool);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), DatabaseError::constraintForeignKey);
    // The two earlier steps keep their changes and records, since each step is committed or rolled
    // back on its own.
    EXPECT_EQ(applied(steps), (std::vector<std::string>{"schema", "rebuild"}));

    // Reads both values through `write`, because `foreign_keys` is a setting of the connection and
    // the migration changes the database through a writing one.
    const auto state = pool->write([](Database& db) {
        return std::pair(*db.fetchValue<int>("SELECT COUNT(*) FROM child"), *db.fetchValue<int>("PRAGMA foreign_keys"));
    });
    ASSERT_TRUE(state.has_value()) << state.error().description();
    EXPECT_EQ(state->first, 1);  // the dangling row was rolled back
    EXPECT_EQ(state->second, 1); // keys are enforced again after the run
}

TEST_F(DatabaseMigratorTest, OtherFailuresPropagateAfterTheRollback)
{
    DatabaseMigrator steps;
    steps.registerMigration("throws", [](Database& db) {
        db.execute("CREATE TABLE half (x)");
        throw std::runtime_error("not a database failure");
    });
    // Only database errors come back in the result. Other exceptions leave `migrate` unchanged,
    // and the table created before the throw must be gone all the same.
    EXPECT_THROW((void)steps.migrate(*pool), std::runtime_error);
    EXPECT_FALSE(tableExists("half"));
    EXPECT_TRUE(applied(steps).empty());
    // An identifier can be registered only once, even if its step has never succeeded.
    EXPECT_THROW(steps.registerMigration("throws", [](Database&) {}), std::invalid_argument);
}

} // namespace
