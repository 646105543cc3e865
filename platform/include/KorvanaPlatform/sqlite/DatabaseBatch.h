#pragma once

#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <expected>
#include <functional>

namespace korvana::platform {

class DatabasePool;

/// Runs `block` on the calling thread with every access this thread makes on
/// `pool` meanwhile gathered into one write transaction on the pool's writer,
/// committed when the block returns. Inside it, each `write` runs in a
/// savepoint of its own: a write that fails is rolled back alone and the
/// others stay; once the database has given up the whole transaction (a
/// trigger's rollback, a full disk), every later `write` fails and the batch
/// with it; each `read` sees the batch's own uncommitted state. Other
/// threads wait for the writer until the commit and do not see the batch
/// before it.
///
/// Fails with the commit's error, or with a `DatabaseError` thrown by `block`
/// itself; nothing of the batch is kept then. Fails with `misuse` when called
/// from inside a block or a batch of the pool. Inside a batch,
/// `writeWithoutTransaction`, `close` and an access from inside another
/// access's block fail with `misuse`. An exception other than `DatabaseError`
/// rolls back and propagates.
std::expected<void, DatabaseError> writeBatch(DatabasePool& pool, const std::function<void()>& block);

/// While it lives, the reads the calling thread makes on `pool` run on one
/// reader in one transaction instead of taking a reader and a snapshot each:
/// they see the database as it was at the first of them, or at the thread's
/// first read after its own latest write (a write gives the reader back, so
/// later reads see it). Between reads the reader stays taken, so a session
/// is for a few reads in a row, not for waiting on other threads. A failed
/// read ends the snapshot too. A session inside another, or inside a batch,
/// does nothing of its own. `close` from the thread first ends the session's
/// snapshot.
class DatabaseReadSession {
public:
    explicit DatabaseReadSession(DatabasePool& pool);
    ~DatabaseReadSession();
    DatabaseReadSession(const DatabaseReadSession&) = delete;
    DatabaseReadSession& operator=(const DatabaseReadSession&) = delete;

private:
    DatabasePool* pool_ = nullptr;
};

} // namespace korvana::platform
