#include "DatabaseTestSupport.h"

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using korvana::platform::Database;
using korvana::platform::DatabaseConfiguration;
using korvana::platform::DatabaseError;
using korvana::platform::DatabasePool;
using korvana::platform::DatabaseReadSession;
using korvana::platform::writeBatch;
using korvana::platform::testing::openPool;
using korvana::platform::testing::Signal;
using korvana::platform::testing::TemporaryFolder;
using namespace std::chrono_literals;

namespace {

class DatabasePoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DatabaseConfiguration configuration;
        configuration.maximumReaderCount = 2;
        pool = openPool(folder.path() / "pool.sqlite", configuration);
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->write([](Database& db) { db.execute("CREATE TABLE t (x INTEGER)"); }).has_value());
    }

    int count()
    {
        const auto result = pool->read([](Database& db) { return *db.fetchValue<int>("SELECT COUNT(*) FROM t"); });
        EXPECT_TRUE(result.has_value()) << result.error().description();
        return result.value_or(-1);
    }

    TemporaryFolder folder;
    std::shared_ptr<DatabasePool> pool;
};

TEST_F(DatabasePoolTest, AFailingWriteLeavesNothingBehind)
{
    const auto databaseFailure = pool->write([](Database& db) {
        db.execute("INSERT INTO t VALUES (1)");
        db.execute("INSERT INTO nowhere VALUES (1)");
    });
    ASSERT_FALSE(databaseFailure.has_value());
    EXPECT_EQ(databaseFailure.error().code(), DatabaseError::error);
    EXPECT_EQ(databaseFailure.error().sql(), "INSERT INTO nowhere VALUES (1)");

    // Exceptions of other kinds reach the caller unchanged, after the rollback.
    EXPECT_THROW((void)pool->write([](Database& db) {
        db.execute("INSERT INTO t VALUES (2)");
        throw std::runtime_error("engine failure");
    }),
                 std::runtime_error);

    const auto written = pool->write([](Database& db) {
        db.execute("INSERT INTO t VALUES (3)");
        return db.changes();
    });
    EXPECT_EQ(written, 1);
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabasePoolTest, AReadSeesTheSnapshotOfItsStart)
{
    Signal readerHasRead;
    Signal writerHasCommitted;
    std::vector<int> seen;
    std::thread reader([&] {
        const auto result = pool->read([&](Database& db) {
            seen.push_back(*db.fetchValue<int>("SELECT COUNT(*) FROM t"));
            readerHasRead.set();
            EXPECT_TRUE(writerHasCommitted.wait());
            seen.push_back(*db.fetchValue<int>("SELECT COUNT(*) FROM t"));
        });
        EXPECT_TRUE(result.has_value()) << result.error().description();
    });
    ASSERT_TRUE(readerHasRead.wait());
    // The write commits while the read is still inside its block.
    EXPECT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (1)"); }).has_value());
    writerHasCommitted.set();
    reader.join();
    EXPECT_EQ(seen, (std::vector<int>{0, 0}));
    EXPECT_EQ(count(), 1);

    // The snapshot is that of the block's start, even when the block's first
    // statement runs after a later commit.
    Signal readStarted;
    Signal secondCommit;
    std::optional<int> firstSeen;
    std::thread lateReader([&] {
        const auto result = pool->read([&](Database& db) {
            readStarted.set();
            EXPECT_TRUE(secondCommit.wait());
            firstSeen = db.fetchValue<int>("SELECT COUNT(*) FROM t");
        });
        EXPECT_TRUE(result.has_value()) << result.error().description();
    });
    ASSERT_TRUE(readStarted.wait());
    EXPECT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (2)"); }).has_value());
    secondCommit.set();
    lateReader.join();
    EXPECT_EQ(firstSeen, 1);
}

/// Two reads of other threads that must both be inside their blocks at once
/// for either to finish: a pool that cannot give two readers times out.
void readOnTwoThreadsSideBySide(DatabasePool& pool)
{
    std::atomic<int> inside{0};
    Signal bothInside;
    const auto readUntilBothInside = [&] {
        const auto result = pool.read([&](Database&) {
            if (++inside == 2) {
                bothInside.set();
            }
            return bothInside.wait(20s);
        });
        EXPECT_TRUE(result.value_or(false));
    };
    std::thread first(readUntilBothInside);
    std::thread second(readUntilBothInside);
    first.join();
    second.join();
}

TEST_F(DatabasePoolTest, ReadsRunSideBySideUpToTheReaderLimit)
{
    // Two reads must be inside their blocks at the same time for either to
    // finish; a single-connection pool would time out here.
    readOnTwoThreadsSideBySide(*pool);
}

TEST_F(DatabasePoolTest, ConcurrentReadersAndOneWriterStayConsistent)
{
    // The writer inserts rows in pairs, one transaction per pair; a reader
    // must never see half a pair, nor the count go back.
    constexpr int writes = 1000;
    constexpr int readsPerReader = 1500;
    std::atomic<int> readersInside{0};
    std::atomic<int> mostReadersInside{0};
    std::atomic<int> failures{0};

    std::thread writer([&] {
        for (int index = 0; index < writes; ++index) {
            const auto result = pool->write([&](Database& db) {
                db.execute("INSERT INTO t VALUES (?)", index);
                db.execute("INSERT INTO t VALUES (?)", -index);
            });
            if (!result) {
                ++failures;
            }
        }
    });
    std::vector<std::thread> readers;
    for (int readerIndex = 0; readerIndex < 4; ++readerIndex) {
        readers.emplace_back([&] {
            int last = 0;
            for (int index = 0; index < readsPerReader; ++index) {
                const auto result = pool->read([&](Database& db) {
                    const int now = ++readersInside;
                    int most = mostReadersInside.load();
                    while (now > most && !mostReadersInside.compare_exchange_weak(most, now)) {
                    }
                    const int rows = *db.fetchValue<int>("SELECT COUNT(*) FROM t");
                    const int sum = *db.fetchValue<int>("SELECT TOTAL(x) FROM t");
                    --readersInside;
                    return std::pair(rows, sum);
                });
                if (!result || result->first % 2 != 0 || result->second != 0 || result->first < last) {
                    ++failures;
                } else {
                    last = result->first;
                }
            }
        });
    }
    writer.join();
    for (auto& thread : readers) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(mostReadersInside.load(), 2);
    EXPECT_EQ(count(), 2 * writes);
}

TEST_F(DatabasePoolTest, NestedAccessesFailInsteadOfDeadlocking)
{
    const auto nested = pool->write([&](Database&) {
        return std::vector<std::optional<int>>{
            pool->write([](Database&) {}).has_value() ? std::nullopt : std::optional(pool->write([](Database&) {}).error().code()),
            pool->read([](Database&) {}).has_value() ? std::nullopt : std::optional(pool->read([](Database&) {}).error().code()),
            pool->close().has_value() ? std::nullopt : std::optional(pool->close().error().code()),
        };
    });
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*nested, (std::vector<std::optional<int>>{DatabaseError::misuse, DatabaseError::misuse, DatabaseError::misuse}));
    EXPECT_FALSE(pool->isClosed());

    // Another pool can be used from inside a block.
    TemporaryFolder other;
    auto otherPool = openPool(other.path() / "other.sqlite");
    const auto crossed = pool->read([&](Database&) { return otherPool->write([](Database&) { return 1; }); });
    EXPECT_EQ(crossed.value_or(std::expected<int, DatabaseError>(0)), 1);
}

TEST_F(DatabasePoolTest, ABatchKeepsEveryWriteThatSucceededAndShowsItToItsOwnReadsOnly)
{
    std::vector<bool> writes;
    std::optional<int> ownRead;
    std::optional<int> otherThreadRead;
    std::vector<std::optional<int>> refused;
    const auto errorCode = [](const auto& result) {
        return result.has_value() ? std::nullopt : std::optional<int>(result.error().code());
    };
    const auto batch = writeBatch(*pool, [&] {
        writes.push_back(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (1)"); }).has_value());
        // Its first statement succeeds: only the whole write is undone.
        writes.push_back(pool->write([](Database& db) {
                             db.execute("INSERT INTO t VALUES (2)");
                             db.execute("INSERT INTO nowhere VALUES (2)");
                         }).has_value());
        writes.push_back(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (3)"); }).has_value());
        ownRead = count();
        std::thread other([&] { otherThreadRead = count(); });
        other.join();
        std::optional<int> nested;
        (void)pool->write([&](Database&) { nested = errorCode(pool->read([](Database&) {})); });
        refused = {errorCode(pool->writeWithoutTransaction([](Database&) {})),
                   errorCode(writeBatch(*pool, [] {})), errorCode(pool->close()), nested};
    });
    ASSERT_TRUE(batch.has_value()) << batch.error().description();
    EXPECT_EQ(writes, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(ownRead, 2);
    EXPECT_EQ(otherThreadRead, 0) << "not visible before the commit";
    EXPECT_EQ(refused, (std::vector<std::optional<int>>{DatabaseError::misuse, DatabaseError::misuse,
                                                         DatabaseError::misuse, DatabaseError::misuse}));
    const auto values = pool->read(
        [](Database& db) { return *db.fetchValue<std::string>("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)"); });
    EXPECT_EQ(values, "1,3");

    // A database error of the block itself gives up the whole batch.
    const auto failed = writeBatch(*pool, [&] {
        (void)pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (4)"); });
        throw DatabaseError(DatabaseError::error, "engine gave up");
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "engine gave up");
    EXPECT_EQ(count(), 2);
    // The thread can use the pool normally again.
    EXPECT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (5)"); }).has_value());
    EXPECT_EQ(count(), 3);
}

TEST_F(DatabasePoolTest, ABatchWhoseTransactionTheDatabaseGaveUpWritesNothingMore)
{
    // A trigger's rollback gives up the whole transaction, as a full disk or
    // an I/O error can.
    ASSERT_TRUE(pool->write([](Database& db) {
                        db.execute("CREATE TABLE refusing (x INTEGER)");
                        db.execute("CREATE TRIGGER give_up BEFORE INSERT ON refusing "
                                   "BEGIN SELECT RAISE(ROLLBACK, 'gave up'); END");
                    }).has_value());
    std::vector<bool> writes;
    std::optional<int> readAfter;
    const auto batch = writeBatch(*pool, [&] {
        writes.push_back(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (1)"); }).has_value());
        writes.push_back(pool->write([](Database& db) { db.execute("INSERT INTO refusing VALUES (2)"); }).has_value());
        writes.push_back(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (3)"); }).has_value());
        readAfter = count();
    });
    EXPECT_FALSE(batch.has_value());
    EXPECT_EQ(writes, (std::vector<bool>{true, false, false})) << "a write after the loss is refused";
    EXPECT_EQ(readAfter, 0);
    EXPECT_EQ(count(), 0) << "nothing of the batch is kept";
    // The pool writes as usual afterwards.
    EXPECT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (4)"); }).has_value());
    EXPECT_EQ(count(), 1);
}

/// SQLite's temporary files (a journal moved out of memory among them) are
/// deleted once opened: only the process's descriptors still show them.
int openTemporaryFiles()
{
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        found += !error && target.find("etilqs_") != std::string::npos ? 1 : 0;
    }
    return found;
}

TEST_F(DatabasePoolTest, AWriteOfABatchThatChangesManyPagesKeepsItsJournalInMemoryAndIsStillUndoneAlone)
{
    // Rows of 3 KiB: each changed row is a page of its own in the journal of
    // the write that changes it, which is a savepoint inside the batch; 20
    // pages journal about 80 KiB, more than SQLite keeps in memory unless
    // told otherwise.
    ASSERT_TRUE(pool->write([](Database& db) {
                        db.execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, body BLOB)");
                        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                                   "INSERT INTO wide SELECT i, zeroblob(3000) FROM n");
                    }).has_value());
    std::vector<int> temporaryFilesDuringWrites;
    std::vector<bool> writes;
    const auto batch = writeBatch(*pool, [&] {
        for (const char* const range : {"id <= 20", "id > 20 AND id <= 40"}) {
            const bool failing = std::string(range) != "id <= 20";
            writes.push_back(pool->write([&](Database& db) {
                                     db.execute(std::string("UPDATE wide SET body = randomblob(3000) WHERE ") + range);
                                     temporaryFilesDuringWrites.push_back(openTemporaryFiles());
                                     if (failing) {
                                         db.execute("INSERT INTO nowhere VALUES (1)");
                                     }
                                 }).has_value());
        }
    });
    ASSERT_TRUE(batch.has_value()) << batch.error().description();
    EXPECT_EQ(writes, (std::vector<bool>{true, false}));
    EXPECT_EQ(temporaryFilesDuringWrites, (std::vector<int>{0, 0}));
    const auto unchanged = pool->read([](Database& db) {
        return *db.fetchValue<int>("SELECT COUNT(*) FROM wide WHERE body = zeroblob(3000)");
    });
    EXPECT_EQ(unchanged, 80) << "the failed write's rows are as before it, the first write's are changed";
}

TEST(DatabasePoolLogTest, TheLogIsCheckpointedOnceFullWhileOtherWritesGoOn)
{
    // Rows of 3 KiB fill a page each; SQLite checkpoints the log at 1,000
    // pages.
    struct Case {
        const char* name;
        int commits;
        int rowsPerCommit;
        bool checkpointed;
    };
    for (const Case& run : {Case{"ten small commits", 10, 20, false}, Case{"one commit of 1,200 pages", 1, 1200, true}}) {
        SCOPED_TRACE(run.name);
        TemporaryFolder folder;
        const auto path = folder.path() / "pool.sqlite";
        std::atomic<int> checkpoints{0};
        Signal checkpointing;
        Signal writtenMeanwhile;
        Signal firstCheckpointDone;
        std::atomic<bool> waitedForTheWrite{false};
        DatabaseConfiguration configuration;
        configuration.checkpointingLog = [&] {
            if (checkpoints.fetch_add(1) == 0) {
                checkpointing.set();
                waitedForTheWrite = writtenMeanwhile.wait();
            } else {
                // One at a time: the first has ended.
                firstCheckpointDone.set();
            }
        };
        auto pool = openPool(path, configuration);
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->write([](Database& db) { db.execute("CREATE TABLE wide (body BLOB)"); }).has_value());
        for (int commit = 0; commit < run.commits; ++commit) {
            ASSERT_TRUE(pool->write([&](Database& db) {
                                db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                                           "INSERT INTO wide SELECT zeroblob(3000) FROM n",
                                           run.rowsPerCommit);
                            }).has_value());
        }
        int rows = run.commits * run.rowsPerCommit;
        if (run.checkpointed) {
            // The commit has returned, and its checkpoint holds no lock a
            // write needs: a write goes through while the checkpoint waits.
            ASSERT_TRUE(checkpointing.wait());
            ASSERT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO wide VALUES (zeroblob(10))"); })
                            .has_value());
            ++rows;
            writtenMeanwhile.set();
            // The log still holds more than the checkpoint size after that
            // write, which asks for the next checkpoint; by then the first
            // has copied the rows into the database file.
            ASSERT_TRUE(firstCheckpointDone.wait());
            EXPECT_GE(std::filesystem::file_size(path), 1200u * 3000u);
        }
        ASSERT_TRUE(pool->close().has_value());
        EXPECT_EQ(checkpoints > 0, run.checkpointed);
        EXPECT_EQ(waitedForTheWrite.load(), run.checkpointed);
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
        auto reopened = openPool(path);
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->read([](Database& db) { return *db.fetchValue<int>("SELECT COUNT(*) FROM wide"); }),
                  rows);
    }
}

TEST(DatabasePoolWriterTest, WhoeverGoesForTheWriterIsToldFirstHoldingNoConnection)
{
    // Each access that goes for the writer is told once, before it has it:
    // another thread's write can run to its end right there.
    TemporaryFolder folder;
    std::atomic<int> told{0};
    std::atomic<bool> writeMeanwhile{false};
    std::shared_ptr<DatabasePool> pool;
    DatabaseConfiguration configuration;
    configuration.maximumReaderCount = 1;
    configuration.writerWanted = [&] {
        ++told;
        if (writeMeanwhile.exchange(false)) {
            std::thread other([&] {
                EXPECT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (2)"); }).has_value());
                // The only reader is free: the waiting thread holds none.
                EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<int>("SELECT COUNT(*) FROM t"); }),
                          1);
            });
            other.join();
        }
    };
    pool = openPool(folder.path() / "pool.sqlite", configuration);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->write([](Database& db) { db.execute("CREATE TABLE t (x INTEGER)"); }).has_value());
    EXPECT_EQ(told.exchange(0), 1);

    struct Case {
        const char* name;
        std::function<void()> access;
        int told;
    };
    const std::vector<Case> cases{
        {"a read", [&] { EXPECT_TRUE(pool->read([](Database& db) { db.execute("SELECT 1"); }).has_value()); }, 0},
        {"a write", [&] { EXPECT_TRUE(pool->write([](Database& db) { db.execute("DELETE FROM t"); }).has_value()); },
         1},
        {"a block outside a transaction",
         [&] { EXPECT_TRUE(pool->writeWithoutTransaction([](Database& db) { db.execute("SELECT 1"); }).has_value()); },
         1},
        {"a batch of a read and two writes, once at its start",
         [&] {
             EXPECT_TRUE(writeBatch(*pool, [&] {
                             EXPECT_TRUE(pool->read([](Database& db) { db.execute("SELECT 1"); }).has_value());
                             for (int write = 0; write < 2; ++write) {
                                 EXPECT_TRUE(pool->write([](Database& db) { db.execute("DELETE FROM t"); })
                                                 .has_value());
                             }
                         }).has_value());
         },
         1},
        {"a write in a read session",
         [&] {
             const DatabaseReadSession session(*pool);
             EXPECT_TRUE(pool->read([](Database& db) { db.execute("SELECT 1"); }).has_value());
             EXPECT_TRUE(pool->write([](Database& db) { db.execute("DELETE FROM t"); }).has_value());
         },
         1},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        each.access();
        EXPECT_EQ(told.exchange(0), each.told);
    }

    // Told before it waits for the writer: the other thread's row is there
    // before this write's, and both are kept.
    writeMeanwhile = true;
    ASSERT_TRUE(pool->write([](Database& db) {
                        EXPECT_EQ(db.fetchValue<int>("SELECT COUNT(*) FROM t"), 1);
                        db.execute("INSERT INTO t VALUES (3)");
                    }).has_value());
    EXPECT_EQ(pool->read([](Database& db) {
        return *db.fetchValue<std::string>("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY rowid)");
    }),
              "2,3");
}

TEST_F(DatabasePoolTest, AReadSessionReadsOneSnapshotUntilItsThreadWritesOrAReadFails)
{
    const auto insertElsewhere = [&](int value) {
        std::thread other([&] {
            EXPECT_TRUE(pool->write([&](Database& db) { db.execute("INSERT INTO t VALUES (?)", value); }).has_value());
            // The pool's other reader is free for other threads meanwhile.
            EXPECT_TRUE(pool->read([](Database&) {}).has_value());
        });
        other.join();
    };
    {
        const DatabaseReadSession session(*pool);
        insertElsewhere(1); // before the session's first read: seen
        EXPECT_EQ(count(), 1);
        insertElsewhere(2); // after it: not seen by the session's reads
        EXPECT_EQ(count(), 1);
        EXPECT_EQ(count(), 1);

        // The thread's own write gives the reader back; the next read sees it.
        EXPECT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (3)"); }).has_value());
        EXPECT_EQ(count(), 3);
        insertElsewhere(4);
        EXPECT_EQ(count(), 3);

        // A failed read ends the snapshot as well.
        const auto failed = pool->read([](Database& db) { return db.fetchValue<int>("SELECT x FROM nowhere"); });
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(count(), 4);

        // A session inside another is part of it.
        insertElsewhere(5);
        {
            const DatabaseReadSession inner(*pool);
            EXPECT_EQ(count(), 4);
        }
        EXPECT_EQ(count(), 4);
    }
    // Ended, the session has given its reader back: two reads of other
    // threads run side by side again, and the next read sees every write.
    readOnTwoThreadsSideBySide(*pool);
    EXPECT_EQ(count(), 5);

    // Closing from inside a session ends its snapshot instead of waiting for
    // its own reader.
    const DatabaseReadSession session(*pool);
    EXPECT_EQ(count(), 5);
    EXPECT_TRUE(pool->close().has_value());
    EXPECT_FALSE(pool->read([](Database&) {}).has_value());
}

/// Fills `t` with rows whose text spans many pages, then reads them all on
/// two readers side by side and on the writer, so that every connection has
/// them cached; answers the sum of the rows' lengths.
std::int64_t fillAndReadOnEveryConnection(DatabasePool& pool)
{
    EXPECT_TRUE(pool.write([](Database& db) {
        db.execute("ALTER TABLE t ADD COLUMN body TEXT");
        for (int index = 0; index < 3000; ++index) {
            db.execute("INSERT INTO t VALUES (?, ?)", index, std::string(200 + index % 50, 'a' + index % 26));
        }
    }).has_value());
    const auto total = [](Database& db) { return *db.fetchValue<std::int64_t>("SELECT SUM(LENGTH(body)) FROM t"); };
    std::atomic<int> inside{0};
    Signal bothInside;
    std::vector<std::int64_t> seen(2);
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 2; ++reader) {
        readers.emplace_back([&, reader] {
            const auto result = pool.read([&](Database& db) {
                seen[static_cast<std::size_t>(reader)] = total(db);
                if (++inside == 2) {
                    bothInside.set();
                }
                return bothInside.wait(20s);
            });
            EXPECT_TRUE(result.value_or(false));
        });
    }
    for (auto& thread : readers) {
        thread.join();
    }
    const auto written = pool.write([&](Database& db) { return total(db); });
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(written.value_or(-1), seen[0]);
    return seen[0];
}

TEST_F(DatabasePoolTest, IdleConnectionsFreeTheirCachedPagesAndReadTheSameAfterwards)
{
    const auto total = fillAndReadOnEveryConnection(*pool);
    const std::int64_t cached = Database::memoryInUse();
    EXPECT_EQ(pool->releaseIdleMemory(), 3U) << "two idle readers and the writer";
    // Each connection had about a hundred pages of the table cached.
    EXPECT_LT(Database::memoryInUse(), cached - 3 * 256 * 1024);

    // The pages come back from the file: the same rows, and writes go on.
    const auto read = [](Database& db) { return *db.fetchValue<std::int64_t>("SELECT SUM(LENGTH(body)) FROM t"); };
    EXPECT_EQ(pool->read(read).value_or(-1), total);
    EXPECT_TRUE(pool->write([](Database& db) { db.execute("INSERT INTO t VALUES (-1, 'xyz')"); }).has_value());
    EXPECT_EQ(pool->read(read).value_or(-1), total + 3);
    EXPECT_EQ(pool->releaseIdleMemory(), 3U) << "freeing again is harmless";
    EXPECT_EQ(pool->read(read).value_or(-1), total + 3);
}

TEST_F(DatabasePoolTest, FreeingIdleMemoryLeavesConnectionsInUseAloneAndNeverWaitsForThem)
{
    ASSERT_EQ(count(), 0); // opens one reader, idle afterwards

    // From inside a block, a batch or a read session of the same pool the
    // calling thread holds a connection: nothing is freed, nothing deadlocks.
    EXPECT_EQ(pool->read([&](Database&) { return pool->releaseIdleMemory(); }).value_or(99), 0U);
    EXPECT_EQ(pool->write([&](Database&) { return pool->releaseIdleMemory(); }).value_or(99), 0U);
    std::size_t insideBatch = 99;
    ASSERT_TRUE(writeBatch(*pool, [&] { insideBatch = pool->releaseIdleMemory(); }).has_value());
    EXPECT_EQ(insideBatch, 0U);
    {
        DatabaseReadSession session(*pool);
        ASSERT_EQ(count(), 0);
        EXPECT_EQ(pool->releaseIdleMemory(), 0U);
    }

    // A write on another thread holds the writer: only the idle reader is
    // freed, and the write goes on to commit.
    Signal writerInside;
    Signal released;
    std::thread writer([&] {
        const auto result = pool->write([&](Database& db) {
            db.execute("INSERT INTO t VALUES (1)");
            writerInside.set();
            EXPECT_TRUE(released.wait());
            db.execute("INSERT INTO t VALUES (2)");
        });
        EXPECT_TRUE(result.has_value());
    });
    ASSERT_TRUE(writerInside.wait());
    EXPECT_EQ(pool->releaseIdleMemory(), 1U);
    released.set();
    writer.join();
    EXPECT_EQ(count(), 2);

    ASSERT_TRUE(pool->close().has_value());
    EXPECT_EQ(pool->releaseIdleMemory(), 0U);
}

TEST_F(DatabasePoolTest, FreeingIdleMemoryBesideReadsAndWritesLosesNothing)
{
    // The writer adds rows in pairs that sum to zero while readers check
    // every snapshot and another thread frees the idle connections' caches
    // over and over.
    constexpr int writes = 400;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int index = 1; index <= writes; ++index) {
            if (!pool->write([&](Database& db) {
                    db.execute("INSERT INTO t VALUES (?)", index);
                    db.execute("INSERT INTO t VALUES (?)", -index);
                })) {
                ++failures;
            }
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader) {
        readers.emplace_back([&] {
            while (!done) {
                const auto result = pool->read([](Database& db) {
                    return std::pair(*db.fetchValue<int>("SELECT COUNT(*) FROM t"),
                                     *db.fetchValue<int>("SELECT TOTAL(x) FROM t"));
                });
                if (!result || result->first % 2 != 0 || result->second != 0) {
                    ++failures;
                }
            }
        });
    }
    std::size_t releases = 0;
    while (!done) {
        (void)pool->releaseIdleMemory();
        ++releases;
    }
    writer.join();
    for (auto& thread : readers) {
        thread.join();
    }
    EXPECT_GT(releases, 0U);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count(), 2 * writes);
}

TEST_F(DatabasePoolTest, CloseWaitsForRunningAccessesThenRefusesNewOnes)
{
    Signal readerInside;
    std::atomic<bool> readerFinished{false};
    std::thread reader([&] {
        const auto result = pool->read([&](Database& db) {
            readerInside.set();
            // Stay inside until close() has begun.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!pool->isClosed() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            const int rows = *db.fetchValue<int>("SELECT COUNT(*) FROM t");
            readerFinished = true;
            return rows;
        });
        EXPECT_EQ(result.value_or(-1), 0);
    });
    ASSERT_TRUE(readerInside.wait());
    ASSERT_TRUE(pool->close().has_value());
    EXPECT_TRUE(readerFinished.load());
    reader.join();

    const auto read = pool->read([](Database&) {});
    const auto write = pool->write([](Database&) {});
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(read.error().code(), DatabaseError::misuse);
    EXPECT_EQ(write.error().message(), "Database pool is closed");
    EXPECT_TRUE(pool->close().has_value());

    // Closed means closed on disk too: the log is checkpointed away and the
    // file can be removed and created afresh.
    const auto path = folder.path() / "pool.sqlite";
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    std::filesystem::remove(path);
    auto reopened = openPool(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->read([](Database& db) { return db.tableExists("t"); }).value_or(true), false);
}

} // namespace
