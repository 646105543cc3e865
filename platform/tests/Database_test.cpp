/*
 * Checks a SQLite wrapper end to end against real files in temporary folders. Work goes through a
 * pool as blocks: `write` hands a block the writing connection and `read` a read-only one, and
 * each gives back a result holding either the block's return value or the error that ended it.
 * Most tests fill tables in a write block and look at them from a read block, so the data has to
 * pass from one connection to another. The rest open pools themselves, in order to control the
 * configuration, the permissions or the bytes of the file.
 */
#include "DatabaseTestSupport.h"

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using korvana::platform::Database;
using korvana::platform::DatabaseColumns;
using korvana::platform::DatabaseConfiguration;
using korvana::platform::DatabaseError;
using korvana::platform::DatabasePool;
using korvana::platform::DatabaseValue;
using korvana::platform::Row;
using korvana::platform::testing::openPool;
using korvana::platform::testing::TemporaryFolder;

namespace {

// Gives each test a pool of its own on a new file, so no table or cached statement carries over
// from one test to the next and table names such as `t` can be reused freely.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool = openPool(folder.path() / "test.sqlite");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // `pool` without checking it for null.
        ASSERT_TRUE(pool);
    }

    // Runs a block that is expected to succeed. A failure is recorded but does not end the test,
    // because the ASSERT macros cannot be used in a function that returns a value. The result is
    // handed on for callers that want the block's value. Blocks that are meant to fail call
    // `pool->write` directly.
    template <class F>
    auto write(F&& block)
    {
        auto result = pool->write(std::forward<F>(block));
        EXPECT_TRUE(result.has_value()) << result.error().description();
        return result;
    }

    // Declared before `pool` because members are destroyed in reverse order: the fixture lets go
    // of its pool first, while the folder still exists.
    TemporaryFolder folder;
    std::shared_ptr<DatabasePool> pool;
};

TEST_F(DatabaseTest, EveryConnectionIsSetUpAndTheFileIsPrivate)
{
    // The settings are read as text whatever their type, so that one vector can hold the journal
    // mode's name beside the numbers. The busy timeout is in milliseconds, so "5000" is five
    // seconds.
    const auto writerSettings = write([](Database& db) {
        return std::vector<std::optional<std::string>>{
            db.fetchValue<std::string>("PRAGMA journal_mode"),
            db.fetchValue<std::string>("PRAGMA foreign_keys"),
            db.fetchValue<std::string>("PRAGMA recursive_triggers"),
            db.fetchValue<std::string>("PRAGMA busy_timeout"),
        };
    });
    EXPECT_EQ(*writerSettings, (std::vector<std::optional<std::string>>{"wal", "1", "1", "5000"}));

    // SQLite keeps foreign_keys and busy_timeout per connection, so finding them on the writer
    // proves nothing about a reader. They have to be asked for again here.
    const auto readerSettings = pool->read([](Database& db) {
        EXPECT_TRUE(db.isReadOnly());
        return std::vector<std::optional<std::string>>{
            db.fetchValue<std::string>("PRAGMA journal_mode"),
            db.fetchValue<std::string>("PRAGMA foreign_keys"),
            db.fetchValue<std::string>("PRAGMA busy_timeout"),
        };
    });
    ASSERT_TRUE(readerSettings.has_value()) << readerSettings.error().description();
    EXPECT_EQ(*readerSettings, (std::vector<std::optional<std::string>>{"wal", "1", "5000"}));

    // A read block cannot write.
    const auto readOnly = pool->read([](Database& db) { db.execute("CREATE TABLE t (x)"); });
    // The refusal arrives as the error of the result, not as an exception leaving `read`. The
    // primary code is compared, so a more detailed extended code would pass as well.
    ASSERT_FALSE(readOnly.has_value());
    EXPECT_EQ(readOnly.error().primaryCode(), 8); // SQLITE_READONLY

    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "test.sqlite").c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the nine permission bits. 0600
    // means the owner can read and write, and group and others can do nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Shows that the permissions come from the opening code and not from the environment, and that a
// missing parent folder is an error, not something to be created on the way.
TEST(DatabaseOpening, CreatesThePrivateFileWhateverTheUmaskButNotItsFolder)
{
    TemporaryFolder folder;
    // With a umask of 0 no permission bit is filtered out, so a file asked for with 0644 would
    // really get 0644, and 0600 must have been requested as such. The umask belongs to the whole
    // process, so it is put back before the first ASSERT, which could leave the test early.
    const mode_t previous = ::umask(0);
    auto opened = DatabasePool::open(folder.path() / "open.sqlite");
    auto missingFolder = DatabasePool::open(folder.path() / "missing" / "db.sqlite");
    ::umask(previous);

    ASSERT_TRUE(opened.has_value()) << opened.error().description();
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "open.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_FALSE(missingFolder.has_value());
    EXPECT_EQ(missingFolder.error().primaryCode(), 14); // SQLITE_CANTOPEN
    // A failed open must leave nothing behind: creating the folder and then failing would also
    // give an error, but would be caught here.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

// The hook notes whether each connection it is given is read-only, so the recorded list shows how
// many connections were prepared and in what order.
TEST(DatabaseOpening, CallsThePrepareHookOnEveryConnectionAndFailsWithIt)
{
    TemporaryFolder folder;
    // Declared before the pool, whose hook writes to it by reference, so it outlives the pool.
    std::vector<bool> readOnlyFlags;
    DatabaseConfiguration configuration;
    configuration.prepareDatabase = [&](Database& db) { readOnlyFlags.push_back(db.isReadOnly()); };
    auto pool = openPool(folder.path() / "hook.sqlite", configuration);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->read([](Database&) {}).has_value());
    ASSERT_TRUE(pool->read([](Database&) {}).has_value()); // the same reader again
    // Two entries for three uses: the writer first (false), then one reader (true). The second
    // read adds nothing because it gets the reader already prepared; a fresh connection would have
    // added another true.
    EXPECT_EQ(readOnlyFlags, (std::vector<bool>{false, true}));

    configuration.prepareDatabase = [](Database& db) { db.execute("THIS IS NOT SQL"); };
    // An error thrown by the hook makes the opening itself fail and comes out unchanged, with
    // SQLite's general error code and the text of the hook's statement. The caller gets no
    // half-prepared pool.
    const auto failed = DatabasePool::open(folder.path() / "failing-hook.sqlite", configuration);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), DatabaseError::error);
    EXPECT_EQ(failed.error().sql(), "THIS IS NOT SQL");
}

// Sends values through `?` parameters and expects them back unchanged, including those that
// building SQL by hand would break: quotes, zero bytes, the smallest 64-bit integer, empty values
// and nulls.
TEST_F(DatabaseTest, ValuesRoundTripThroughBoundParametersOnly)
{
    const std::string hostile = "x'); DROP TABLE item; --";
    // Zero bytes at both ends and a 0x27, the apostrophe, in between: handling the blob as a C
    // string would cut it to nothing, and pasting it into SQL would end the literal early.
    const DatabaseValue::Blob bytes{0x00, 0xFF, 0x27, 0x00};
    write([&](Database& db) {
        db.execute("CREATE TABLE item (name TEXT, number INTEGER, real REAL, data BLOB, flag BOOLEAN, missing TEXT)");
        // The last argument is an optional without a value, which binds as NULL. The next insert
        // passes optionals that do hold a value, and these bind as the value itself.
        db.execute("INSERT INTO item VALUES (?, ?, ?, ?, ?, ?)", hostile, std::numeric_limits<std::int64_t>::min(), 0.5,
                   bytes, true, std::optional<std::string>());
        db.execute("INSERT INTO item VALUES (?, ?, ?, ?, ?, ?)", std::string_view(""), std::optional<int>(7), -1.25e300,
                   DatabaseValue::Blob{}, false, std::optional<std::string>("present"));
        // A view without storage is still an empty text; a null C string is NULL.
        db.execute("INSERT INTO item (name, missing) VALUES (?, ?)", std::string_view(), static_cast<const char*>(nullptr));
    });

    // Ordering by rowid gives the rows in the order they were inserted, which the indexes 0, 1 and
    // 2 below rely on.
    const auto rows = pool->read([](Database& db) { return db.fetchAll("SELECT * FROM item ORDER BY rowid"); });
    ASSERT_TRUE(rows.has_value()) << rows.error().description();
    ASSERT_EQ(rows->size(), 3u);
    const Row& first = (*rows)[0];
    EXPECT_EQ(first.get<std::string>("name"), hostile);
    EXPECT_EQ(first.get<std::int64_t>("number"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(first.get<double>("real"), 0.5);
    EXPECT_EQ(first.get<DatabaseValue::Blob>("data"), bytes);
    // SQLite has no boolean type, so true is stored as the integer 1. The raw value shows that
    // integer, while get<bool> turns it back into a bool.
    EXPECT_EQ(first.value("flag"), DatabaseValue(std::int64_t{1}));
    EXPECT_TRUE(first.get<bool>("flag"));
    EXPECT_EQ(first.get<std::optional<std::string>>("missing"), std::nullopt);

    const Row& second = (*rows)[1];
    EXPECT_EQ(second.value("name"), DatabaseValue(""));
    EXPECT_EQ(second.get<int>("number"), 7);
    // Exact comparison is right here: a REAL is stored as the same 8-byte double that was bound,
    // with no trip through decimal text.
    EXPECT_EQ(second.get<double>("real"), -1.25e300);
    // An empty blob stays an empty blob, not NULL.
    EXPECT_EQ(second.value("data").kind(), DatabaseValue::Kind::blob);
    EXPECT_FALSE(second.get<bool>("flag"));
    EXPECT_EQ(second.get<std::optional<std::string>>("missing"), "present");

    const Row& third = (*rows)[2];
    // The empty view and the null C string were bound in one statement and must come out
    // differently: the first as a text of length zero, the second as NULL.
    EXPECT_EQ(third.value("name"), DatabaseValue(""));
    EXPECT_TRUE(third.value("missing").isNull());
}

// Covers the ways of giving a statement its arguments and then the misuses, each of which must end
// in a range error instead of running with parameters left unbound.
TEST_F(DatabaseTest, BindsByPositionAndByNameAndChecksArgumentCounts)
{
    write([](Database& db) {
        db.execute("CREATE TABLE pair (a TEXT, b INTEGER)");
        // A name matches with its prefix or without it: "a" finds :a and "@b" finds @b.
        db.prepare("INSERT INTO pair VALUES (:a, @b)").bind("a", "named").bind("@b", 1).execute();
        // The plain ? is parameter 1 and ?2 is parameter 2. Binding them in reverse shows that the
        // position counts, not the order of the calls.
        db.prepare("INSERT INTO pair VALUES (?, ?2)").bind(2, 2).bind(1, "positional").execute();
        // Bindings stay until replaced: the same statement inserts twice.
        auto statement = db.prepare("INSERT INTO pair VALUES ($a, 3)").bind("a", "kept");
        statement.execute();
        statement.execute();
    });
    const auto names = pool->read([](Database& db) { return db.fetchValues<std::string>("SELECT a FROM pair ORDER BY b, rowid"); });
    // The values of b are 1, 2, 3 and 3, so the order is fixed by b, and by rowid for the two
    // equal rows.
    EXPECT_EQ(*names, (std::vector<std::string>{"named", "positional", "kept", "kept"}));

    struct Case {
        const char* what;
        std::function<void(Database&)> misuse;
    };
    // The misuses run on the writing connection, where INSERT and DELETE are allowed, so the error
    // can come only from the arguments. "SELECT ?" has a single parameter, which puts index 2 out
    // of range.
    const std::vector<Case> cases{
        {"too few arguments", [](Database& db) { db.execute("INSERT INTO pair VALUES (?, ?)", 1); }},
        {"too many arguments", [](Database& db) { db.fetchAll("SELECT a FROM pair WHERE b = ?", 1, 2); }},
        {"parameters without arguments", [](Database& db) { db.execute("DELETE FROM pair WHERE b = ?"); }},
        {"index out of range", [](Database& db) { db.prepare("SELECT ?").bind(2, 1); }},
        {"unknown name", [](Database& db) { db.prepare("SELECT :a").bind("b", 1); }},
    };
    for (const auto& [what, misuse] : cases) {
        const auto result = pool->write(misuse);
        ASSERT_FALSE(result.has_value()) << what;
        EXPECT_EQ(result.error().code(), DatabaseError::range) << what;
    }
    const auto count = pool->read([](Database& db) { return db.fetchValue<int>("SELECT COUNT(*) FROM pair"); });
    // The first star opens the result and the second the optional value. Four is the count from
    // before the misuses, so none of them added or removed a row.
    EXPECT_EQ(**count, 4);
}

// A column is found by its name with ASCII letters compared without their
// case and nothing else folded; of two names alike that way the first wins,
// even when a later one is spelled exactly as asked.
TEST_F(DatabaseTest, ColumnNamesMatchIgnoringTheCaseOfAsciiLettersOnlyAndTheFirstAlikeWins)
{
    // The row is copied out of the block and examined after the read has ended. Each column's
    // value is its position counted from 1, so the number found tells which column matched.
    const auto row = pool->read([](Database& db) {
        return *db.fetchOne("SELECT 1 AS \"a[\", 2 AS \"Name\", 3 AS \"\u00e9\", 4 AS \"name\", 5 AS \"@z\"");
    });
    ASSERT_TRUE(row.has_value()) << row.error().description();
    struct Case {
        std::string asked;
        std::optional<std::int64_t> found;
    };
    // The odd names guard against folding by flipping one bit. Upper and lower case ASCII letters
    // differ by 0x20, but so do [ (0x5B) and { (0x7B), @ (0x40) and ` (0x60), and the last UTF-8
    // bytes of é and É (0xA9 and 0x89). Those pairs must stay distinct, while "@Z" finds "@z"
    // through its letter. "name" gives 2, not 4, because "Name" comes first.
    const std::vector<Case> cases{
        {"a[", 1}, {"A[", 1}, {"a{", std::nullopt}, {"name", 2}, {"NAME", 2}, {"nAmE", 2},
        {"\u00e9", 3}, {"\u00c9", std::nullopt}, {"@Z", 5}, {"`z", std::nullopt}, {"nam", std::nullopt},
        {"names", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.asked);
        EXPECT_EQ(row->hasColumn(testCase.asked), testCase.found.has_value());
        if (testCase.found) {
            EXPECT_EQ(row->get<std::int64_t>(testCase.asked), *testCase.found);
            // The index found once reads the same column.
            EXPECT_EQ(row->get<std::int64_t>(row->indexOf(testCase.asked)), *testCase.found);
        } else {
            // For a missing name `hasColumn` answers false, whereas `value` and `indexOf` throw.
            EXPECT_THROW((void)row->value(testCase.asked), DatabaseError);
            EXPECT_THROW((void)row->indexOf(testCase.asked), DatabaseError);
        }
    }
}

// A wide row whose names share their length and their first, middle and last
// characters, so that many of them sit in one chain of the look-up table:
// each is found in any case, a later name alike an earlier one gives the
// earlier column, and a name alike none in that chain is missing.
TEST_F(DatabaseTest, AWideRowFindsEachColumnByNameAndTheFirstOfAlikeNames)
{
    std::string sql = "SELECT ";
    std::vector<std::string> names;
    // Gives the 20 names aa_x_yb to at_x_yb, at indexes 0 to 19. They have seven characters each
    // and differ only in the second.
    for (char letter = 'a'; letter <= 't'; ++letter) {
        names.push_back(std::string("a") + letter + "_x_yb");
    }
    names.emplace_back("AC_X_YB"); // alike the third name
    names.emplace_back("id");
    names.emplace_back("Id"); // alike the one before
    for (std::size_t index = 0; index < names.size(); ++index) {
        // Each column's value is its own index, as in SELECT 0 AS "aa_x_yb", 1 AS "ab_x_yb", so a
        // look-up that lands on the wrong column shows which one it took.
        sql += (index == 0 ? "" : ", ") + std::to_string(index) + " AS \"" + names[index] + "\"";
    }
    const auto row = pool->read([&](Database& db) { return *db.fetchOne(sql); });
    ASSERT_TRUE(row.has_value()) << row.error().description();
    // The names come back as written, with the case and the alike ones kept. Only the look-up
    // treats them as equal.
    ASSERT_EQ(row->columnNames(), names);

    // Index 2 is expected rather than 20 for ac_x_yb in any case, and 21 rather than 22 for id.
    // The name au_x_yb has the shared length and characters but its letter lies just past the last
    // one used, so it has to be compared with its neighbours and rejected.
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"ac_x_yb", 2}, {"AC_x_YB", 2}, {"ID", 21}, {"iD", 21},
        {"au_x_yb", std::nullopt}, {"a_x_yb", std::nullopt}, {"ac_x_y", std::nullopt}, {"i", std::nullopt},
    };
    // Stops at 20 to leave out the three extra names, whose expected index is that of the earlier
    // column or is already listed above.
    for (std::size_t index = 0; index < 20; ++index) {
        std::string upper = names[index];
        for (char& c : upper) {
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        cases.emplace_back(names[index], static_cast<std::int64_t>(index));
        cases.emplace_back(upper, static_cast<std::int64_t>(index));
    }
    for (const auto& [asked, found] : cases) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(row->hasColumn(asked), found.has_value());
        if (found) {
            EXPECT_EQ(row->get<std::int64_t>(asked), *found);
        } else {
            EXPECT_THROW((void)row->value(asked), DatabaseError);
        }
    }
}

// Decoding converts between kinds where that is possible. Otherwise it names the column asked for:
// a value that does not fit is a mismatch, a column that does not exist is a range error.
TEST_F(DatabaseTest, RowsDecodeByNameAndIndexAndReportWhatCannotBeDecoded)
{
    write([](Database& db) {
        db.execute("CREATE TABLE local_item (id TEXT PRIMARY KEY, size INTEGER)");
        db.execute("CREATE TABLE note (local_identifier INTEGER REFERENCES local_item(id))");
        // The parent row has to go in first because foreign keys are enforced. The integer 4711
        // stored in the child still matches this text, since SQLite applies the parent column's
        // affinity before comparing.
        db.execute("INSERT INTO local_item VALUES (?, NULL)", "4711");
        // A text bound into an INTEGER column is stored as an integer.
        db.execute("INSERT INTO note VALUES (?)", "4711");
    });
    const auto row = pool->read([](Database& db) {
        // A join without a condition pairs every row with every other; with one row in each table
        // that gives exactly one.
        return *db.fetchOne("SELECT l.id, l.size, n.local_identifier AS ID2 FROM local_item l JOIN note n");
    });
    ASSERT_TRUE(row.has_value()) << row.error().description();
    EXPECT_EQ(row->columnNames(), (std::vector<std::string>{"id", "size", "ID2"}));
    EXPECT_EQ(row->get<std::string>("ID"), "4711");
    EXPECT_EQ(row->get<std::string>(2), "4711");
    EXPECT_EQ(row->get<std::int64_t>("id2"), 4711);
    EXPECT_EQ(row->get<std::optional<std::int64_t>>("size"), std::nullopt);

    // Fails the test if decoding succeeds, and otherwise checks the code and that the message
    // mentions the given text. An exception of an unrelated type is not caught here and fails the
    // test by itself.
    const auto expectMismatch = [](const std::function<void()>& decode, int code, const std::string& mentioned) {
        try {
            decode();
            ADD_FAILURE() << "decoding succeeded";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.code(), code);
            EXPECT_NE(error.message().find(mentioned), std::string::npos) << error.message();
        }
    };
    expectMismatch([&] { (void)row->get<std::int64_t>("size"); }, DatabaseError::mismatch, "\"size\"");
    // 4711 is above 255, the largest std::uint8_t, so it is refused rather than cut down. The
    // message repeats the name as asked for, "id2", though the column is called "ID2".
    expectMismatch([&] { (void)row->get<std::uint8_t>("id2"); }, DatabaseError::mismatch, "\"id2\"");
    expectMismatch([&] { (void)row->get<std::string>("nothing"); }, DatabaseError::range, "\"nothing\"");
    // The row has three columns, so 2 is the last valid index.
    expectMismatch([&] { (void)row->get<std::string>(3); }, DatabaseError::range, "3");
}

TEST_F(DatabaseTest, StepsThroughRowsOneAtATimeAsFetchingThemAllWouldGiveThem)
{
    // Each column changes kind from row to row, so a refilled row that kept
    // anything of the row before shows it: a long text after a short one, a
    // NULL after a text, an empty text, an empty blob.
    write([](Database& db) {
        // Columns a and b have no declared type, so SQLite stores each value in the kind it was
        // bound as, and one column can hold texts, blobs, numbers and NULLs.
        db.execute("CREATE TABLE t (n INTEGER PRIMARY KEY, a, b)");
        const std::string longText(300, 'x');
        db.execute("INSERT INTO t VALUES (1, ?, NULL)", "short");
        db.execute("INSERT INTO t VALUES (2, ?, ?)", longText, "text");
        db.execute("INSERT INTO t VALUES (3, NULL, 2.5)");
        db.execute("INSERT INTO t VALUES (4, ?, ?)", "", DatabaseValue::Blob{});
        db.execute("INSERT INTO t VALUES (5, ?, 7)", DatabaseValue::Blob{0, 0xff});
        db.execute("INSERT INTO t VALUES (6, ?, ?)", "ab", "");
    });
    const auto seen = pool->read([](Database& db) {
        auto statement = db.prepare("SELECT n, a, b AS renamed FROM t ORDER BY n");
        std::vector<Row> stepped;
        statement.forEachRow([&](const Row& row) {
            // The row is handed over by reference and refilled for the next step, so it has to be
            // copied to be kept. The comparison below also shows that later steps leave these
            // copies alone.
            stepped.push_back(row);
            return true;
        });
        // fetchAll runs on the statement that forEachRow has just finished, so it must start again
        // at the first row to return all six.
        return std::pair{stepped, statement.fetchAll()};
    });
    ASSERT_TRUE(seen.has_value()) << seen.error().description();
    const auto& [stepped, fetched] = *seen;
    ASSERT_EQ(fetched.size(), 6u);
    EXPECT_EQ(stepped, fetched);
    EXPECT_EQ(stepped.front().get<std::string>("A"), "short");
    EXPECT_TRUE(stepped[2].value("renamed").isNull() == false && stepped[2].get<double>("renamed") == 2.5);
}

// Leaves the loop over the rows in each possible way, by reaching the end, by answering false or
// by throwing, and then changes the table in the same block, which works only if the statement has
// been ended.
TEST_F(DatabaseTest, SteppingThroughRowsEndsTheStatementWhereverItStops)
{
    write([](Database& db) {
        db.execute("CREATE TABLE t (n INTEGER)");
        for (int n = 1; n <= 5; ++n) {
            db.execute("INSERT INTO t VALUES (?)", n);
        }
    });
    struct Case {
        const char* name;
        int stopAt;      // the row after which the step answers false
        bool throwsThere; // or throws instead
        std::vector<std::int64_t> expected;
    };
    // A stopAt of 0 is never met, since the count is already 1 when it is first compared. The row
    // at which the loop stops or throws has been recorded by then, so it belongs to the expected
    // list.
    const std::vector<Case> cases = {
        {"runs to the end", 0, false, {1, 2, 3, 4, 5}},
        {"stops at the first row", 1, false, {1}},
        {"stops in the middle", 3, false, {1, 2, 3}},
        {"throws in the middle", 2, true, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = pool->write([&](Database& db) {
            std::vector<std::int64_t> seen;
            try {
                db.prepare("SELECT n FROM t ORDER BY n").forEachRow([&](const Row& row) {
                    seen.push_back(row.get<std::int64_t>(0));
                    if (static_cast<int>(seen.size()) == c.stopAt && c.throwsThere) {
                        throw std::runtime_error("stop");
                    }
                    return static_cast<int>(seen.size()) != c.stopAt;
                });
                // Reached only when the step did not throw; the catch block checks the opposite.
                // Together they show that the exception passes through forEachRow when, and only
                // when, it was thrown.
                EXPECT_FALSE(c.throwsThere);
            } catch (const std::runtime_error& error) {
                EXPECT_TRUE(c.throwsThere);
                EXPECT_STREQ(error.what(), "stop");
            }
            // SQLite refuses to drop a table that a statement still reads.
            db.execute("CREATE TABLE copy AS SELECT * FROM t");
            db.execute("DROP TABLE t");
            // Restores a table t with the same five rows, so that the next case starts from what
            // this one found.
            db.execute("ALTER TABLE copy RENAME TO t");
            return seen;
        });
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(*result, c.expected);
    }

    // A step that fails (at the third row) reports the failure.
    std::size_t seenBeforeFailing = 0;
    // The third row yields -9223372036854775808, the smallest 64-bit integer, whose absolute value
    // has no 64-bit form, so abs() raises an overflow error. The second yields
    // -9223372036854775807, which still works, hence two rows seen before the failure.
    const auto failed = pool->read([&](Database& db) {
        db.prepare("SELECT abs(-9223372036854775805 - n) FROM t").forEachRow([&](const Row&) {
            ++seenBeforeFailing;
            return true;
        });
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(seenBeforeFailing, 2u);
    EXPECT_NE(failed.error().message().find("overflow"), std::string::npos) << failed.error().description();
}

TEST_F(DatabaseTest, ExecutesScriptsAndKeepsCachedStatementsIndependent)
{
    write([](Database& db) {
        // The trigger's body contains a semicolon of its own, so cutting the script at each
        // semicolon would break it. The last statement inserts 3 and starts the chain of
        // doublings.
        db.execute("CREATE TABLE t (x INTEGER);\nCREATE TRIGGER double_it AFTER INSERT ON t\n\tBEGIN\n\t\tINSERT INTO t "
                   "SELECT NEW.x * 2 WHERE NEW.x < 100;\n\tEND;\nINSERT INTO t VALUES (3);");
        // The table is found whatever the case of its name, and a trigger's name does not count as
        // a table.
        EXPECT_TRUE(db.tableExists("T"));
        EXPECT_FALSE(db.tableExists("double_it"));
        // 1000 is not below 100, so the trigger adds nothing and this row stands alone at the end
        // of the list.
        db.execute("INSERT INTO t VALUES (?)", 1000);
        EXPECT_EQ(db.changes(), 1);
        EXPECT_GT(db.lastInsertRowid(), 0);
    });
    const auto result = pool->read([](Database& db) {
        // Recursive triggers are on for the writer: 3 -> 6 -> ... -> 192.
        auto values = db.fetchValues<int>("SELECT x FROM t ORDER BY x");
        // Two statements of one text alive at once get separate handles.
        auto small = db.prepare("SELECT x FROM t WHERE x < ? ORDER BY x").arguments(10);
        auto large = db.prepare("SELECT x FROM t WHERE x < ? ORDER BY x").arguments(1000);
        EXPECT_EQ(small.fetchValues<int>(), (std::vector<int>{3, 6}));
        EXPECT_EQ(large.fetchValues<int>().size(), 7u);
        // Running `large` in between has not disturbed the argument 10 bound here, and the
        // statement starts from its first row again.
        EXPECT_EQ(small.fetchValue<int>(), 3);
        return values;
    });
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(*result, (std::vector<int>{3, 6, 12, 24, 48, 96, 192, 1000}));

    // `prepare` takes exactly one statement and refuses a second as misuse, unlike `execute`
    // above, which ran a whole script.
    const auto twoStatements = pool->read([](Database& db) { db.prepare("SELECT 1; SELECT 2"); });
    ASSERT_FALSE(twoStatements.has_value());
    EXPECT_EQ(twoStatements.error().code(), DatabaseError::misuse);
}

// Follows the connection's running total through each kind of change. Every expectation is
// relative to `start`, so whatever was counted before does not matter.
TEST_F(DatabaseTest, TheTotalOfChangedRowsGrowsWithEveryRowWrittenAndOnlyThen)
{
    write([](Database& db) {
        db.execute("CREATE TABLE t (k TEXT PRIMARY KEY ON CONFLICT REPLACE, v TEXT)");
        db.execute("CREATE TABLE seen (k TEXT)");
        db.execute("CREATE TRIGGER t_update AFTER UPDATE ON t BEGIN INSERT INTO seen VALUES (NEW.k); END");
        const std::int64_t start = db.totalChanges();
        db.execute("INSERT INTO t VALUES ('a', '1'), ('b', '1')");
        EXPECT_EQ(db.totalChanges(), start + 2);
        // Rows matched by nothing, and reads, change nothing.
        db.execute("UPDATE t SET v = '2' WHERE k = 'none'");
        db.execute("DELETE FROM t WHERE k = 'none'");
        (void)db.fetchValues<std::string>("SELECT v FROM t");
        EXPECT_EQ(db.totalChanges(), start + 2);
        // A row written with the value it had counts, with its trigger's row.
        db.execute("UPDATE t SET v = '1' WHERE k = 'a'");
        // Two more: the updated row of t and the row its trigger adds to `seen`.
        EXPECT_EQ(db.totalChanges(), start + 4);
        // A row replaced on conflict counts once, as the row inserted.
        db.execute("INSERT INTO t VALUES ('b', '3')");
        EXPECT_EQ(db.totalChanges(), start + 5);
        // Changes rolled back to a savepoint stay counted.
        db.execute("SAVEPOINT s");
        db.execute("DELETE FROM t");
        db.execute("ROLLBACK TO s");
        // ROLLBACK TO undoes the delete but leaves the savepoint open, and RELEASE closes it. The
        // two deleted rows are back in the table, yet they take the total from 5 to 7.
        db.execute("RELEASE s");
        EXPECT_EQ(db.totalChanges(), start + 7);
    });
}

TEST_F(DatabaseTest, CachedStatementsAreFoundByTheirWholeTextAndFollowSchemaChanges)
{
    write([](Database& db) {
        db.execute("CREATE TABLE t (a INTEGER)");
        db.execute("INSERT INTO t VALUES (1), (2)");
        // Texts of equal length, and a text that is the start of another one
        // (passed without its end), each run several times from the cache.
        const std::string longer = "SELECT a FROM t WHERE a = 1 OR a = 2";
        // A view that ends before " OR" although the buffer goes on. Reading it as a
        // null-terminated string would run the longer query and give {1, 2} instead of {1}.
        const std::string_view shorter = std::string_view(longer).substr(0, longer.find(" OR"));
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(db.fetchValue<int>("SELECT a + 1 FROM t WHERE a = 1"), 2);
            EXPECT_EQ(db.fetchValue<int>("SELECT a + 2 FROM t WHERE a = 1"), 3);
            EXPECT_EQ(db.fetchValues<int>(shorter), (std::vector<int>{1}));
            EXPECT_EQ(db.fetchValues<int>(longer), (std::vector<int>{1, 2}));
            // The assignment leaves the values as they are, so the same expectations hold in each
            // round. The text with a semicolon is used in round 1 only, the one without it in
            // rounds 0 and 2.
            db.execute(round % 2 == 0 ? "UPDATE t SET a = a" : "UPDATE t SET a = a;");
        }
        // One buffer rewritten in place between look-ups (texts at the same
        // address, of the same length or the start of it) is looked up by
        // what it says, not by where it is.
        std::string reused = "SELECT a + 1 FROM t WHERE a = 1";
        const std::size_t digit = reused.find('+') + 2;
        // Points into the buffer of `reused` and stays valid because only single characters are
        // overwritten; anything that resized the string could leave the view dangling.
        const std::string_view withoutCondition = std::string_view(reused).substr(0, reused.find(" WHERE"));
        // The digit 1 comes back after 5, so a text already cached is looked up again after
        // another has stood at the same address. For 5 the rows 1 and 2 give 6 and 7.
        for (const char addend : std::string_view("1517")) {
            reused[digit] = addend;
            const int added = addend - '0';
            EXPECT_EQ(db.fetchValue<int>(reused), 1 + added);
            EXPECT_EQ(db.fetchValues<int>(withoutCondition), (std::vector<int>{1 + added, 2 + added}));
        }

        // A cached statement re-prepared after a schema change yields the
        // new columns' names.
        EXPECT_EQ(db.fetchAll("SELECT * FROM t").at(0).columnNames(), (std::vector<std::string>{"a"}));
        EXPECT_EQ(db.fetchOne("SELECT * FROM t")->columnNames(), (std::vector<std::string>{"a"}));
        db.execute("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
        const auto rows = db.fetchAll("SELECT * FROM t");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].columnNames(), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(rows[1].get<std::string>("b"), "x");
        EXPECT_EQ(db.fetchOne("SELECT * FROM t")->get<std::string>("B"), "x");
    });
    const auto names = pool->read([](Database& db) { return db.fetchOne("SELECT * FROM t")->columnNames(); });
    ASSERT_TRUE(names.has_value()) << names.error().description();
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

// Catches a statement cache that takes two texts for the same after comparing only their length,
// their address or a sample of their bytes: it would return another text's literal.
TEST_F(DatabaseTest, LongTextsOfOneLengthThatDifferInAnyOneByteEachKeepTheirOwnStatement)
{
    write([](Database& db) {
        // Every text is as long as the others and differs from them in one
        // byte, wherever it lies: at the start, the end, or between.
        const std::string base(700, 'a');
        const auto textOf = [&](std::size_t at) {
            std::string literal = base;
            literal[at] = 'b';
            return "SELECT '" + literal + "'";
        };
        std::vector<std::string> texts;
        for (std::size_t at = 0; at < base.size(); ++at) {
            texts.push_back(textOf(at));
        }
        // The first round meets each text for the first time; the second asks for all of them
        // again after 700 different ones have gone through the cache.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t at = 0; at < texts.size(); ++at) {
                const auto& text = texts[at];
                // The literal starts after the eight characters of "SELECT '", so the expected
                // value is cut from the query itself.
                ASSERT_EQ(db.fetchValue<std::string>(text), text.substr(8, base.size())) << "round " << round << " byte " << at;
            }
        }
        // One buffer rewritten in place, so that every text comes from the
        // same address.
        std::string reused = textOf(0);
        // `before` remembers where the last 'b' was put. That byte is reset before the new one is
        // set, so in the first pass, where both positions are 0, the 'b' survives. In steps of 7
        // this tries 100 positions.
        for (std::size_t at = 0, before = 0; at < base.size(); before = at, at += 7) {
            reused[8 + before] = 'a';
            reused[8 + at] = 'b';
            ASSERT_EQ(db.fetchValue<std::string>(reused), textOf(at).substr(8, base.size())) << "byte " << at;
        }
    });
}

// SQLite may compile a statement again when the value bound to a LIKE pattern changes, which would
// cost the benefit of caching it. The test detects that through the address of the column names.
TEST_F(DatabaseTest, ACachedStatementWithABoundLikePatternIsNotCompiledAgainOnEveryUse)
{
    // A statement compiled again builds its column names again; a statement
    // used as compiled keeps the ones it has.
    const auto sameNames = write([](Database& db) {
        db.execute("CREATE TABLE item (name TEXT NOT NULL, parent TEXT, UNIQUE (parent, name))");
        db.execute("INSERT INTO item VALUES ('._a', 'p'), ('.git', 'p'), ('a', 'p'), ('._b', 'q')");
        const char* text = "SELECT * FROM item WHERE name LIKE ? AND parent = ?";
        std::vector<Row> first = db.fetchAll(text, "._%", "p");
        std::vector<Row> second = db.fetchAll(text, "._%", "q");
        // In LIKE the underscore stands for any one character, so "._%" matches ".git" as well as
        // "._a". For parent q it matches just "._b".
        EXPECT_EQ(first.size(), 2u);
        EXPECT_EQ(second.size(), 1u);
        EXPECT_EQ(db.fetchAll(text, "a%", "p").size(), 1u);
        // Equal addresses mean that both results share one list of names. Both are still alive
        // here, so the second cannot have been given the first one's freed memory. The checks for
        // empty come first because they guard the [0].
        return !first.empty() && !second.empty() && &first[0].columnNames() == &second[0].columnNames();
    });
    EXPECT_TRUE(sameNames.value_or(false));
}

// Breaks each kind of constraint once and expects the exact extended code and the statement with
// its placeholders, but not the bound value in the description.
TEST_F(DatabaseTest, SurfacesExtendedResultCodesWithTheStatementButNotItsValues)
{
    write([](Database& db) {
        db.execute("CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, name TEXT UNIQUE)");
        db.execute("CREATE TABLE child (parent_id TEXT NOT NULL REFERENCES parent(id))");
        db.execute("INSERT INTO parent VALUES ('p', 'taken')");
    });
    struct Case {
        const char* sql;
        std::string argument;
        int code;
    };
    // Each statement breaks one rule: no such parent, a name already taken, an id already used,
    // and a NULL in a NOT NULL column. NULLIF returns NULL when its two arguments are equal, which
    // is how the last case gets one.
    const std::vector<Case> cases{
        {"INSERT INTO child VALUES (?)", "secret-missing-parent", DatabaseError::constraintForeignKey},
        {"INSERT INTO parent VALUES ('q', ?)", "taken", DatabaseError::constraintUnique},
        {"INSERT INTO parent VALUES (?, 'free')", "p", DatabaseError::constraintPrimaryKey},
        {"INSERT INTO child VALUES (NULLIF(?, ?))", "same", DatabaseError::constraintNotNull},
    };
    for (const auto& testCase : cases) {
        const auto result = pool->write([&](Database& db) {
            // The NULLIF statement has two parameters and the others have one. Passing the wrong
            // number would give a range error before any constraint was tested.
            if (std::string(testCase.sql).find("NULLIF") != std::string::npos) {
                db.execute(testCase.sql, testCase.argument, testCase.argument);
            } else {
                db.execute(testCase.sql, testCase.argument);
            }
        });
        ASSERT_FALSE(result.has_value()) << testCase.sql;
        EXPECT_EQ(result.error().code(), testCase.code) << result.error().description();
        // SQLite keeps the primary code in the low eight bits of an extended one, so the four
        // different codes all reduce to the same constraint code.
        EXPECT_EQ(result.error().primaryCode(), DatabaseError::constraint);
        EXPECT_EQ(result.error().sql(), testCase.sql);
        EXPECT_EQ(result.error().description().find("secret-missing-parent"), std::string::npos);
    }
}

TEST(DatabaseDamage, AFileThatIsNotADatabaseGivesNotADatabase)
{
    TemporaryFolder folder;
    const auto path = folder.path() / "random.sqlite";
    {
        // The inner scope closes the stream, so all the bytes are in the file before the pool
        // opens it.
        std::ofstream file(path, std::ios::binary);
        for (int index = 0; index < 8192; ++index) {
            // A fixed formula gives the same bytes in every run. The first is 13, whereas a SQLite
            // file begins with the letter S (83), so the header cannot match.
            file.put(static_cast<char>((index * 7919 + 13) % 251));
        }
    }
    const auto pool = DatabasePool::open(path);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().code(), DatabaseError::notADatabase);
}

// The damage starts after the first page, so opening still succeeds and the error appears only
// when a query reaches the overwritten pages.
TEST(DatabaseDamage, ADamagedPageGivesCorrupt)
{
    TemporaryFolder folder;
    const auto path = folder.path() / "damaged.sqlite";
    {
        auto pool = openPool(path);
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->write([](Database& db) {
                            db.execute("CREATE TABLE t (x TEXT)");
                            for (int index = 0; index < 500; ++index) {
                                db.execute("INSERT INTO t VALUES (?)", std::string(100, 'a'));
                            }
                        })
                        .has_value());
        // In WAL mode new pages can still sit in the separate log file. Closing the last
        // connection moves them into the main file; otherwise the damage below could miss them or
        // be hidden by the log.
        ASSERT_TRUE(pool->close().has_value());
    }
    // 500 texts of 100 bytes take over 50,000 bytes, so this holds easily. It makes sure that
    // there are pages after the first to overwrite.
    ASSERT_GT(std::filesystem::file_size(path), 4u * 4096u);
    {
        // Every page after the schema page becomes garbage.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(4096);
        const auto size = std::filesystem::file_size(path);
        for (std::uintmax_t offset = 4096; offset < size; ++offset) {
            file.put(static_cast<char>(0xA5));
        }
    }
    auto pool = DatabasePool::open(path);
    // Needs just the intact first page with the header and the schema, so the pool opens without
    // noticing the damage.
    ASSERT_TRUE(pool.has_value()) << pool.error().description();
    const auto count = (*pool)->read([](Database& db) { return db.fetchValue<int>("SELECT COUNT(x) FROM t"); });
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().primaryCode(), DatabaseError::corrupt) << count.error().description();
}

// SQLite registers collations per connection. The inserts use this one on the writer and the
// counts use it on a reader, so both must have been given it.
TEST_F(DatabaseTest, UnicodeCanonicalCollationEqualsCanonicallyEquivalentTexts)
{
    const std::string precomposed = "caf\xC3\xA9";   // "café" with U+00E9
    const std::string decomposed = "cafe\xCC\x81";   // "cafe" + U+0301
    write([&](Database& db) {
        db.execute("CREATE TABLE item (path TEXT)");
        db.execute("CREATE TABLE folded (path TEXT COLLATE unicodeCanonical UNIQUE)");
        // The two tables get opposite spellings, so that each later check compares a stored text
        // with the other form of it.
        db.execute("INSERT INTO item VALUES (?)", precomposed);
        db.execute("INSERT INTO folded VALUES (?)", decomposed);
    });
    const auto counts = pool->read([&](Database& db) {
        return std::vector<int>{
            *db.fetchValue<int>("SELECT COUNT(*) FROM item WHERE path = ? COLLATE unicodeCanonical", decomposed),
            *db.fetchValue<int>("SELECT COUNT(*) FROM item WHERE path = ?", decomposed),
            *db.fetchValue<int>("SELECT COUNT(*) FROM item WHERE path = ? COLLATE unicodeCanonical", "CAF\xC3\x89"),
            *db.fetchValue<int>("SELECT COUNT(*) FROM item WHERE path = ? COLLATE unicodeCanonical", "cafe"),
        };
    });
    ASSERT_TRUE(counts.has_value()) << counts.error().description();
    // Only the first query matches. Without the collation the bytes differ, a different case is a
    // different text, and leaving out the accent is too: canonical equivalence joins spellings of
    // one character, not similar characters.
    EXPECT_EQ(*counts, (std::vector<int>{1, 0, 0, 0}));

    // A column declared with the collation treats the two spellings as one key.
    const auto duplicate = pool->write([&](Database& db) { db.execute("INSERT INTO folded VALUES (?)", precomposed); });
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().code(), DatabaseError::constraintUnique);
}

// `save` updates the row with the record's key or inserts one if there is none, while `update` and
// `deleteWhere` report whether a row was there. The table's name contains quotes, so the helpers
// have to quote it correctly too.
TEST_F(DatabaseTest, RecordsAreSavedByPrimaryKey)
{
    write([](Database& db) {
        db.execute("CREATE TABLE \"odd \"\"name\"\"\" (lr TEXT, item_id TEXT, value TEXT, PRIMARY KEY (lr, item_id))");
        db.execute("CREATE TABLE keys_only (k TEXT PRIMARY KEY)");
    });
    const std::string table = "odd \"name\"";
    const std::vector<std::string> key{"lr", "item_id"};
    const auto record = [](const char* lr, const char* value) {
        return DatabaseColumns{{"lr", lr}, {"item_id", "1"}, {"value", value}};
    };
    const auto result = pool->write([&](Database& db) {
        std::vector<bool> outcomes;
        outcomes.push_back(db.update(table, record("local", "v0"), key)); // no row yet
        db.save(table, record("local", "v1"), key);                        // inserts
        db.save(table, record("local", "v2"), key);                        // updates
        db.save(table, record("remote", "r1"), key);                       // another key
        db.save("keys_only", {{"k", "a"}}, {"k"});
        // A record made of key columns alone has nothing to update. Saving it again must neither
        // fail nor add a row, which the count of 1 below confirms.
        db.save("keys_only", {{"k", "a"}}, {"k"});
        outcomes.push_back(db.deleteWhere(table, {{"lr", "remote"}, {"item_id", "1"}}));
        outcomes.push_back(db.deleteWhere(table, {{"lr", "remote"}, {"item_id", "1"}}));
        return outcomes;
    });
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(*result, (std::vector<bool>{false, true, false}));
    const auto contents = pool->read([](Database& db) {
        return std::pair(db.fetchValues<std::string>("SELECT lr || '=' || value FROM \"odd \"\"name\"\"\""),
                         *db.fetchValue<int>("SELECT COUNT(*) FROM keys_only"));
    });
    EXPECT_EQ(contents->first, (std::vector<std::string>{"local=v2"}));
    EXPECT_EQ(contents->second, 1);

    // The record lacks item_id, a part of the key, so it cannot say which row is meant and is
    // refused as misuse.
    const auto missingKey = pool->write([&](Database& db) { db.save(table, {{"lr", "x"}}, key); });
    ASSERT_FALSE(missingKey.has_value());
    EXPECT_EQ(missingKey.error().code(), DatabaseError::misuse);
}

TEST_F(DatabaseTest, AnUpsertLeavesRowsRowidsAndTriggerWorkAsSaveDoes)
{
    // Two tables alike, one written by `save` and one by `upsert`, each with
    // triggers that log what they see: the rows, their rowids and the logs
    // must come out the same, for new rows, changed ones and key-only records.
    write([](Database& db) {
        db.execute("CREATE TABLE log (tab TEXT, what TEXT)");
        for (const char* table : {"saved", "upserted"}) {
            const std::string name(table);
            // ON CONFLICT REPLACE makes a plain insert over an existing key delete the old row and
            // add a new one. That would change the rowid and, with recursive triggers on, log a
            // DELETE, so writing a record that way would show up in the comparison.
            db.execute("CREATE TABLE " + name + " (lr TEXT NOT NULL, item_id TEXT NOT NULL, kind TEXT, value TEXT, "
                       "PRIMARY KEY (lr, item_id) ON CONFLICT REPLACE)");
            db.execute("CREATE TABLE " + name + "_keys (k TEXT PRIMARY KEY)");
            for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
                // A DELETE trigger sees only the OLD row, so it cannot use NEW as the other two
                // do.
                const std::string row = std::string(event) == "DELETE" ? "OLD" : "NEW";
                // Joining a NULL with || makes the whole text NULL, so a missing value is logged
                // as '-'. The third record kind in the list, with a null value, gives "INSERT 3
                // -".
                db.execute("CREATE TRIGGER " + name + "_" + event + " AFTER " + event + " ON " + name +
                           " BEGIN INSERT INTO log VALUES ('" + name + "', '" + event + " ' || " + row +
                           ".item_id || ' ' || ifnull(" + row + ".value, '-')); END");
                db.execute("CREATE TRIGGER " + name + "_keys_" + event + " AFTER " + event + " ON " + name +
                           "_keys BEGIN INSERT INTO log VALUES ('" + name + "', 'key " + event + " ' || " + row +
                           ".k); END");
            }
        }
    });
    const std::vector<std::string> key{"lr", "item_id"};
    const std::vector<DatabaseColumns> records{
        {{"lr", "local"}, {"item_id", "1"}, {"kind", "a"}, {"value", "v1"}},
        {{"lr", "local"}, {"item_id", "2"}, {"kind", "a"}, {"value", "v2"}},
        {{"lr", "local"}, {"item_id", "1"}, {"kind", "b"}, {"value", "v3"}},   // changed
        {{"lr", "local"}, {"item_id", "1"}, {"kind", "b"}, {"value", "v3"}},   // the same again
        {{"item_id", "3"}, {"value", DatabaseValue()}, {"lr", "remote"}, {"kind", "c"}}, // other column order, a null
        {{"lr", "local"}, {"item_id", "2"}, {"value", "v4"}},                  // not every column
    };
    const auto written = pool->write([&](Database& db) {
        for (const auto& record : records) {
            db.save("saved", record, key);
            db.upsert("upserted", record, key);
        }
        for (const char* k : {"x", "y", "x"}) {
            db.save("saved_keys", {{"k", k}}, {"k"});
            db.upsert("upserted_keys", {{"k", k}}, {"k"});
        }
    });
    ASSERT_TRUE(written.has_value()) << written.error().description();
    // Collects the rows, the key-only rows and the log of one table. The log is shared by both
    // tables and filtered by `tab`; quote() spells NULL out, so that a null does not swallow the
    // whole line.
    const auto contents = [&](const std::string& table) {
        return *pool->read([&](Database& db) {
            return std::tuple(
                db.fetchValues<std::string>("SELECT rowid || '|' || lr || '|' || item_id || '|' || quote(kind) || "
                                            "'|' || quote(value) FROM " + table + " ORDER BY rowid"),
                db.fetchValues<std::string>("SELECT rowid || '|' || k FROM " + table + "_keys ORDER BY rowid"),
                db.fetchValues<std::string>("SELECT what FROM log WHERE tab = ? ORDER BY rowid", table));
        });
    };
    const auto saved = contents("saved");
    EXPECT_EQ(contents("upserted"), saved);
    // Six records but three different keys: local 1, local 2 and remote 3. This and the next check
    // keep the comparison above from passing on two equally wrong results.
    EXPECT_EQ(std::get<0>(saved).size(), 3U);
    EXPECT_EQ(std::get<1>(saved), (std::vector<std::string>{"1|x", "2|y"}));

    const auto missingKey = pool->write([&](Database& db) { db.upsert("upserted", {{"lr", "x"}}, key); });
    ASSERT_FALSE(missingKey.has_value());
    EXPECT_EQ(missingKey.error().code(), DatabaseError::misuse);
}

TEST_F(DatabaseTest, IdentifiersAreQuotedWithTheirQuotesDoubled)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"name", "\"name\""},
        {"\"", "\"\"\"\""},
        {"odd \"name\"", "\"odd \"\"name\"\"\""},
        {"\"\"x", "\"\"\"\"\"x\""},
    };
    // A lone quote becomes four characters, its doubled self between the two delimiters, and an
    // empty name becomes just the delimiters.
    for (const auto& [identifier, quoted] : cases) {
        EXPECT_EQ(Database::quoteIdentifier(identifier), quoted) << identifier;
    }
}

TEST_F(DatabaseTest, EachRecordIsWrittenByTheStatementOfItsOwnColumnsAndKeyWhateverCameBefore)
{
    // The record helpers keep their statements' texts by table, columns and
    // key: records of the same table with other columns, another order or
    // another key each get theirs, also past the number of texts kept.
    write([](Database& db) {
        db.execute("CREATE TABLE t (a TEXT PRIMARY KEY, b TEXT, c TEXT)");
        for (int index = 0; index < 70; ++index) {
            db.execute("CREATE TABLE many" + std::to_string(index) + " (k TEXT PRIMARY KEY, v TEXT)");
        }
    });
    write([](Database& db) {
        // The second round needs the same statements again after 70 other tables have had theirs.
        // The round's number ends each key, so its rows do not collide with those of the first.
        for (int round = 0; round < 2; ++round) {
            const std::string r = std::to_string(round);
            db.insert("t", {{"a", "1" + r}, {"b", "b1"}, {"c", "c1"}});
            // Here the columns come in another order. Reusing the text of the insert before would
            // put c2 into column a.
            db.insert("t", {{"c", "c2"}, {"a", "2" + r}, {"b", "b2"}});
            db.insert("t", {{"a", "3" + r}, {"b", "b3"}});
            EXPECT_TRUE(db.update("t", {{"a", "1" + r}, {"c", "c1'"}}, {"a"}));
            EXPECT_TRUE(db.update("t", {{"b", "b2'"}, {"a", "2" + r}}, {"a"}));
            // The key is b here, so this finds the row by b = 'b3' and sets a. It must run before
            // the upsert below, which changes that row's b to b3'. That change also keeps the next
            // round from matching this round's row and giving both the same primary key.
            EXPECT_TRUE(db.update("t", {{"a", "3" + r}, {"b", "b3"}}, {"b"}));
            db.upsert("t", {{"b", "b3'"}, {"a", "3" + r}}, {"a"});
            db.upsert("t", {{"a", "4" + r}, {"c", "c4"}}, {"a"});
            EXPECT_TRUE(db.deleteWhere("t", {{"a", "2" + r}}));
            // The row was deleted just above, so false is right. A delete by two columns also
            // needs another text than the delete by one.
            EXPECT_FALSE(db.deleteWhere("t", {{"b", "b2'"}, {"a", "2" + r}}));
            for (int index = 0; index < 70; ++index) {
                db.save("many" + std::to_string(index), {{"k", r}, {"v", std::to_string(index)}}, {"k"});
            }
        }
    });
    const auto contents = pool->read([](Database& db) {
        auto rows = db.fetchValues<std::string>(
            "SELECT a || '|' || ifnull(b, '-') || '|' || ifnull(c, '-') FROM t ORDER BY a");
        std::vector<std::string> many;
        // Looks at tables 0, 23, 46 and 69, which include the first and the last of the 70.
        for (int index = 0; index < 70; index += 23) {
            const auto kept = db.fetchValues<std::string>(
                "SELECT k || '=' || v FROM many" + std::to_string(index) + " ORDER BY k");
            many.insert(many.end(), kept.begin(), kept.end());
        }
        return std::pair(rows, many);
    });
    ASSERT_TRUE(contents.has_value()) << contents.error().description();
    // The rows 20 and 21 were deleted. The ones starting with 3 never had a c and the ones
    // starting with 4 never had a b, which show as '-'.
    EXPECT_EQ(contents->first, (std::vector<std::string>{"10|b1|c1'", "11|b1|c1'", "30|b3'|-", "31|b3'|-",
                                                         "40|-|c4", "41|-|c4"}));
    // Each table holds one row per round, with the round as key and the table's own number as
    // value, so a record written to the wrong table would stand out.
    EXPECT_EQ(contents->second,
              (std::vector<std::string>{"0=0", "1=0", "0=23", "1=23", "0=46", "1=46", "0=69", "1=69"}));
}

} // namespace
