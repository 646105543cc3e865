#include "sqlite/DatabaseImpl.h"

#include <KorvanaPlatform/sqlite/DatabaseBatch.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korvana::platform {

namespace {

/// Checkpoints the log on a thread of its own and a connection of its own,
/// once the writer's commits have filled it to SQLite's checkpoint size.
/// SQLite checkpoints at that size inside the commit, and the writer's lock
/// was held all the while: every other write waited for the pages to be
/// copied and the file synced, a long wait on a busy disk. A passive
/// checkpoint on another connection runs beside the writer's next
/// transactions instead.
struct LogCheckpointer {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;
    bool stopping = false;
    /// Started at the first checkpoint due.
    std::thread thread;
};

} // namespace

struct DatabasePool::Impl {
    std::filesystem::path path;
    DatabaseConfiguration configuration;

    // Guards everything below except the writer's use, which writerMutex
    // serialises.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int runningAccesses = 0;
    std::vector<std::unique_ptr<Database>> idleReaders;
    std::size_t openReaderCount = 0;

    std::mutex writerMutex;
    std::unique_ptr<Database> writer;

    detail::LogCheckpointHandOver logHandOver;
    /// The frames in the log after the latest commit.
    std::atomic<std::int64_t> logFrames{0};
    LogCheckpointer checkpointer;

    /// Stops the checkpoints' thread if `close()` did not (a close refused
    /// from inside a block): a joinable thread must not outlive its pool.
    ~Impl();
};

namespace {

// The pools whose blocks the calling thread is inside, to refuse re-entrant
// accesses (which would wait for themselves).
thread_local std::vector<const DatabasePool::Impl*> poolsInUseByThisThread;

// The batch the calling thread runs: its pool, the writer it holds, and
// whether an access of the batch is inside its block.
struct ThreadBatch {
    const DatabasePool* pool = nullptr;
    Database* writer = nullptr;
    bool insideAccess = false;
};
thread_local ThreadBatch batchOfThisThread;

/// An access of the thread that runs a batch: a read on the batch's writer,
/// a write in a savepoint of its own.
void performInBatch(bool isWrite, const std::function<void(Database&)>& block)
{
    if (batchOfThisThread.insideAccess) {
        throw DatabaseError(DatabaseError::misuse, "Database accesses are not reentrant");
    }
    Database& writer = *batchOfThisThread.writer;
    batchOfThisThread.insideAccess = true;
    struct Leave {
        ~Leave() { batchOfThisThread.insideAccess = false; }
    } leave;
    if (!isWrite) {
        block(writer);
        return;
    }
    if (!writer.isInsideTransaction()) {
        // The database gave up the batch's whole transaction with an earlier
        // write (a trigger's rollback, a full disk). A savepoint now would
        // begin and commit a transaction of its own, keeping this write
        // alone of a batch that reports nothing kept.
        throw DatabaseError(DatabaseError::error, "The batch's transaction was rolled back; nothing more of it is written");
    }
    writer.execute("SAVEPOINT batch_write");
    try {
        block(writer);
    } catch (...) {
        try {
            writer.execute("ROLLBACK TO batch_write");
            writer.execute("RELEASE batch_write");
        } catch (const DatabaseError&) {
            // The block's own failure is the one reported.
        }
        throw;
    }
    writer.execute("RELEASE batch_write");
}

// The read session the calling thread runs: its pool and, between the
// session's reads, the reader it holds inside the transaction of its snapshot.
struct ThreadReadSession {
    const DatabasePool* pool = nullptr;
    DatabasePool::Impl* impl = nullptr;
    std::unique_ptr<Database> reader;
};
thread_local ThreadReadSession readSessionOfThisThread;

DatabaseError closedError()
{
    return DatabaseError(DatabaseError::misuse, "Database pool is closed");
}

bool isInUseByThisThread(const DatabasePool::Impl* impl)
{
    return std::ranges::find(poolsInUseByThisThread, impl) != poolsInUseByThisThread.end();
}

class ThreadUse {
public:
    explicit ThreadUse(const DatabasePool::Impl* impl) : impl_(impl) { poolsInUseByThisThread.push_back(impl); }
    ~ThreadUse() { poolsInUseByThisThread.erase(std::ranges::find(poolsInUseByThisThread, impl_)); }
    ThreadUse(const ThreadUse&) = delete;
    ThreadUse& operator=(const ThreadUse&) = delete;

private:
    const DatabasePool::Impl* impl_;
};

/// Counts an access as running for `close()`, from before it waits for a
/// connection until it has given the connection back.
void enterRunning(DatabasePool::Impl& impl)
{
    std::lock_guard lock(impl.mutex);
    if (impl.closed) {
        throw closedError();
    }
    ++impl.runningAccesses;
}

void leaveRunning(DatabasePool::Impl& impl)
{
    std::lock_guard lock(impl.mutex);
    if (--impl.runningAccesses == 0) {
        impl.changed.notify_all();
    }
}

void checkpointLog(DatabasePool::Impl& impl)
{
    LogCheckpointer& checkpointer = impl.checkpointer;
    sqlite3* connection = nullptr;
    for (;;) {
        {
            std::unique_lock lock(checkpointer.mutex);
            checkpointer.wake.wait(lock, [&] { return checkpointer.wanted || checkpointer.stopping; });
            if (checkpointer.stopping) {
                break;
            }
            checkpointer.wanted = false;
        }
        if (impl.configuration.checkpointingLog) {
            impl.configuration.checkpointingLog();
        }
        // A new connection learns that the file has a log from its first
        // read; until then a checkpoint finds no log and does nothing.
        if (connection == nullptr
            && (sqlite3_open_v2(impl.path.c_str(), &connection,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr)
                    != SQLITE_OK
                || sqlite3_exec(connection, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr)
                    != SQLITE_OK)) {
            // Tried again at the next commit that finds the log full.
            sqlite3_close_v2(std::exchange(connection, nullptr));
            continue;
        }
        // A failure (the checkpoint lock held elsewhere, a full disk) leaves
        // the log as SQLite's own checkpoint at commit would: the next commit
        // asks again.
        (void)sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // Closed before the writer, which closes last and removes the log.
    sqlite3_close_v2(connection);
}

/// Asks for a checkpoint when the log has reached SQLite's checkpoint size.
void checkpointIfDue(DatabasePool::Impl& impl) noexcept
{
    const std::int64_t size = impl.logHandOver.checkpointFrames;
    if (size <= 0 || impl.logFrames.load(std::memory_order_relaxed) < size) {
        return;
    }
    LogCheckpointer& checkpointer = impl.checkpointer;
    std::lock_guard lock(checkpointer.mutex);
    if (checkpointer.stopping || checkpointer.wanted) {
        return;
    }
    if (!checkpointer.thread.joinable()) {
        try {
            checkpointer.thread = std::thread([&impl] { checkpointLog(impl); });
        } catch (const std::system_error&) {
            return; // no thread now: asked again at the next commit
        }
    }
    checkpointer.wanted = true;
    checkpointer.wake.notify_one();
}

void stopCheckpoints(DatabasePool::Impl& impl)
{
    LogCheckpointer& checkpointer = impl.checkpointer;
    {
        std::lock_guard lock(checkpointer.mutex);
        checkpointer.stopping = true;
    }
    checkpointer.wake.notify_all();
    if (checkpointer.thread.joinable()) {
        checkpointer.thread.join();
    }
}

} // namespace

DatabasePool::Impl::~Impl()
{
    stopCheckpoints(*this);
}

namespace {

/// Once the writer's lock is given back, the checkpoint the write's commit
/// made due.
class CheckpointAfterWrite {
public:
    explicit CheckpointAfterWrite(DatabasePool::Impl& impl) : impl_(impl) {}
    ~CheckpointAfterWrite() { checkpointIfDue(impl_); }
    CheckpointAfterWrite(const CheckpointAfterWrite&) = delete;
    CheckpointAfterWrite& operator=(const CheckpointAfterWrite&) = delete;

private:
    DatabasePool::Impl& impl_;
};

class RunningAccess {
public:
    explicit RunningAccess(DatabasePool::Impl& impl) : impl_(impl) { enterRunning(impl_); }
    ~RunningAccess() { leaveRunning(impl_); }
    RunningAccess(const RunningAccess&) = delete;
    RunningAccess& operator=(const RunningAccess&) = delete;

private:
    DatabasePool::Impl& impl_;
};

void rollbackQuietly(Database& db)
{
    if (db.isInsideTransaction()) {
        try {
            db.rollback();
        } catch (const DatabaseError&) {
            // The block's own failure is the one reported.
        }
    }
}

/// Runs `block` in a transaction begun as `kind`; commits when it returns,
/// rolls back when it throws or when the commit fails.
void runInTransaction(Database& db, Database::TransactionKind kind, const std::function<void(Database&)>& block,
                      bool takeSnapshot)
{
    db.beginTransaction(kind);
    try {
        if (takeSnapshot) {
            // A deferred transaction takes its snapshot at its first read;
            // reading here makes the snapshot that of the block's start. The
            // statement's row is not needed, so none is built.
            db.execute("SELECT rootpage FROM sqlite_master LIMIT 1");
        }
        block(db);
        if (db.isInsideTransaction()) {
            db.commit();
        }
    } catch (...) {
        rollbackQuietly(db);
        throw;
    }
}

/// An idle reader, or a new one while fewer than the maximum are open;
/// waits for one otherwise.
std::unique_ptr<Database> takeReader(DatabasePool::Impl& impl)
{
    {
        std::unique_lock lock(impl.mutex);
        const auto available = [&] {
            return impl.closed || !impl.idleReaders.empty()
                || impl.openReaderCount < impl.configuration.maximumReaderCount;
        };
        if (!available()) {
            // Every reader is held by an access running on another thread,
            // which may itself wait for work of the pool.
            lock.unlock();
            const ThreadPool::BlockingWait blocking;
            lock.lock();
            impl.changed.wait(lock, available);
        }
        if (impl.closed) {
            throw closedError();
        }
        if (!impl.idleReaders.empty()) {
            auto reader = std::move(impl.idleReaders.back());
            impl.idleReaders.pop_back();
            return reader;
        }
        ++impl.openReaderCount;
    }
    try {
        return detail::openConnection(impl.path, true, impl.configuration);
    } catch (...) {
        std::lock_guard lock(impl.mutex);
        --impl.openReaderCount;
        impl.changed.notify_all();
        throw;
    }
}

void giveBackReader(DatabasePool::Impl& impl, std::unique_ptr<Database> reader)
{
    std::lock_guard lock(impl.mutex);
    impl.idleReaders.push_back(std::move(reader));
    impl.changed.notify_all();
}

/// Ends the transaction of the reader the calling thread's read session
/// holds and gives the reader back; the session's next read takes a reader
/// and a snapshot again.
void releaseSessionReader() noexcept
{
    ThreadReadSession& session = readSessionOfThisThread;
    if (!session.reader) {
        return;
    }
    if (session.reader->isInsideTransaction()) {
        try {
            session.reader->commit();
        } catch (const DatabaseError&) {
            rollbackQuietly(*session.reader);
        }
    }
    giveBackReader(*session.impl, std::move(session.reader));
    session.reader.reset();
    leaveRunning(*session.impl);
}

/// A read of the calling thread's read session: on the reader it holds, in
/// the transaction begun at the session's first read.
void performInReadSession(DatabasePool::Impl& impl, const std::function<void(Database&)>& block)
{
    ThreadReadSession& session = readSessionOfThisThread;
    if (!session.reader) {
        enterRunning(impl);
        try {
            session.reader = takeReader(impl);
        } catch (...) {
            leaveRunning(impl);
            throw;
        }
        session.impl = &impl;
        try {
            session.reader->beginTransaction(Database::TransactionKind::deferred);
            session.reader->execute("SELECT rootpage FROM sqlite_master LIMIT 1");
        } catch (...) {
            releaseSessionReader();
            throw;
        }
    }
    ThreadUse use(&impl);
    try {
        block(*session.reader);
    } catch (...) {
        // A failed read leaves nothing to keep: the next read starts afresh.
        releaseSessionReader();
        throw;
    }
}

} // namespace

std::expected<std::shared_ptr<DatabasePool>, DatabaseError> DatabasePool::open(std::filesystem::path path,
                                                                             DatabaseConfiguration configuration)
{
    auto impl = std::make_shared<Impl>();
    impl->path = std::move(path);
    impl->configuration = std::move(configuration);
    impl->configuration.maximumReaderCount = std::max<std::size_t>(impl->configuration.maximumReaderCount, 1);
    impl->logHandOver.committed = [](void* context, int frames) {
        static_cast<Impl*>(context)->logFrames.store(frames, std::memory_order_relaxed);
    };
    impl->logHandOver.context = impl.get();
    try {
        impl->writer = detail::openConnection(impl->path, false, impl->configuration, &impl->logHandOver);
    } catch (const DatabaseError& error) {
        return std::unexpected(error);
    }
    return std::make_shared<DatabasePool>(PrivateTag{}, std::move(impl));
}

DatabasePool::DatabasePool(PrivateTag, std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DatabasePool::~DatabasePool()
{
    (void)close();
}

const std::filesystem::path& DatabasePool::path() const noexcept
{
    return impl_->path;
}

const DatabaseConfiguration& DatabasePool::configuration() const noexcept
{
    return impl_->configuration;
}

bool DatabasePool::isClosed() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

std::size_t DatabasePool::releaseIdleMemory()
{
    Impl& impl = *impl_;
    if (isInUseByThisThread(&impl) || batchOfThisThread.pool == this || readSessionOfThisThread.pool == this) {
        // The calling thread holds one of the connections itself.
        return 0;
    }
    std::size_t released = 0;
    {
        // An idle reader is only ever taken under the lock.
        std::lock_guard lock(impl.mutex);
        if (impl.closed) {
            return 0;
        }
        for (const auto& reader : impl.idleReaders) {
            reader->releaseCachedPages();
            ++released;
        }
    }
    // A write or a batch holds the writer's lock for as long as it uses it.
    std::unique_lock writerLock(impl.writerMutex, std::try_to_lock);
    if (writerLock.owns_lock() && impl.writer && !impl.writer->isInsideTransaction()) {
        impl.writer->releaseCachedPages();
        ++released;
    }
    return released;
}

void DatabasePool::perform(Access kind, const std::function<void(Database&)>& block)
{
    Impl& impl = *impl_;
    if (batchOfThisThread.pool == this) {
        if (kind == Access::writeWithoutTransaction) {
            throw DatabaseError(DatabaseError::misuse, "A write outside a transaction cannot run inside a batch");
        }
        performInBatch(kind == Access::write, block);
        return;
    }
    if (isInUseByThisThread(&impl)) {
        throw DatabaseError(DatabaseError::misuse, "Database accesses are not reentrant");
    }
    if (readSessionOfThisThread.pool == this) {
        if (kind == Access::read) {
            performInReadSession(impl, block);
            return;
        }
        // The session's reads after this write see it.
        releaseSessionReader();
    }
    RunningAccess running(impl);
    ThreadUse use(&impl);

    if (kind == Access::read) {
        std::unique_ptr<Database> reader = takeReader(impl);
        try {
            runInTransaction(*reader, Database::TransactionKind::deferred, block, true);
        } catch (...) {
            giveBackReader(impl, std::move(reader));
            throw;
        }
        giveBackReader(impl, std::move(reader));
        return;
    }

    if (impl.configuration.writerWanted) {
        impl.configuration.writerWanted();
    }
    const CheckpointAfterWrite checkpoint(impl);
    std::unique_lock writerLock(impl.writerMutex, std::try_to_lock);
    if (!writerLock.owns_lock()) {
        // The write or batch holding the writer may wait for work of the pool.
        const ThreadPool::BlockingWait blocking;
        writerLock.lock();
    }
    {
        // close() may have begun while this write waited for the writer.
        std::lock_guard lock(impl.mutex);
        if (impl.closed) {
            throw closedError();
        }
    }
    Database& writer = *impl.writer;
    if (kind == Access::write) {
        runInTransaction(writer, Database::TransactionKind::immediate, block, false);
        return;
    }
    try {
        block(writer);
    } catch (...) {
        rollbackQuietly(writer);
        throw;
    }
    if (writer.isInsideTransaction()) {
        // A transaction left open would be inherited by the next write.
        rollbackQuietly(writer);
        throw DatabaseError(DatabaseError::misuse, "A write block left a transaction open; it was rolled back");
    }
}

std::expected<void, DatabaseError> DatabasePool::close()
{
    Impl& impl = *impl_;
    if (isInUseByThisThread(&impl)) {
        return std::unexpected(DatabaseError(DatabaseError::misuse, "A database pool cannot be closed from one of its blocks"));
    }
    if (readSessionOfThisThread.pool == this) {
        releaseSessionReader();
    }
    std::vector<std::unique_ptr<Database>> readers;
    {
        const ThreadPool::BlockingWait blocking;
        std::unique_lock lock(impl.mutex);
        impl.closed = true;
        impl.changed.notify_all();
        impl.changed.wait(lock, [&] { return impl.runningAccesses == 0; });
        readers = std::move(impl.idleReaders);
        impl.idleReaders.clear();
        impl.openReaderCount = 0;
    }
    // Readers and the checkpoints' connection first: the writer, closing
    // last, checkpoints the log and removes the -wal file.
    stopCheckpoints(impl);
    readers.clear();
    std::lock_guard writerLock(impl.writerMutex);
    impl.writer.reset();
    return {};
}

std::expected<void, DatabaseError> writeBatch(DatabasePool& pool, const std::function<void()>& block)
{
    if (batchOfThisThread.pool != nullptr) {
        return std::unexpected(DatabaseError(DatabaseError::misuse, "Database batches cannot be nested"));
    }
    return pool.writeWithoutTransaction([&](Database& writer) {
        writer.beginTransaction(Database::TransactionKind::immediate);
        batchOfThisThread = {.pool = &pool, .writer = &writer, .insideAccess = false};
        try {
            block();
        } catch (...) {
            batchOfThisThread = {};
            throw; // rolled back by the access
        }
        batchOfThisThread = {};
        writer.commit(); // a failed commit is rolled back by the access
    });
}

DatabaseReadSession::DatabaseReadSession(DatabasePool& pool)
{
    if (readSessionOfThisThread.pool == nullptr && batchOfThisThread.pool == nullptr) {
        readSessionOfThisThread.pool = &pool;
        pool_ = &pool;
    }
}

DatabaseReadSession::~DatabaseReadSession()
{
    if (pool_ != nullptr) {
        releaseSessionReader();
        readSessionOfThisThread = {};
    }
}

} // namespace korvana::platform
