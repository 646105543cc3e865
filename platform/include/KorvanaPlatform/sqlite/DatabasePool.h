#pragma once

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabaseConfiguration.h>
#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvana::platform {

/// An SQLite database file in write-ahead-log mode with one writing connection
/// and up to `maximumReaderCount` reading connections.
///
/// Every access runs synchronously on the calling thread:
/// - `write` runs its block on the single writer, serialised with every other
///   write, inside BEGIN IMMEDIATE ... COMMIT;
/// - `read` runs its block on a read-only connection inside a transaction
///   whose snapshot is taken when the block starts, so the block sees the
///   last committed state of that moment and no write committed while it
///   runs. Reads run concurrently with each other and with a write.
///
/// Blocks use the throwing calls of `Database`. A `DatabaseError` thrown from
/// a block (or by the layer around it) rolls the transaction back and is
/// returned as the error of the result; any other exception rolls back and
/// propagates unchanged. Accesses are not re-entrant: an access (or `close`)
/// on a pool from inside a block of the same pool fails with `misuse` instead
/// of deadlocking.
///
/// The file is created with mode 0600 when it does not exist; its folder must
/// exist. After `close()` every access fails with `misuse` ("Database pool is
/// closed").
class DatabasePool {
    struct PrivateTag {};

public:
    struct Impl;

    static std::expected<std::shared_ptr<DatabasePool>, DatabaseError> open(std::filesystem::path path,
                                                                           DatabaseConfiguration configuration = {});

    DatabasePool(PrivateTag, std::shared_ptr<Impl> impl);
    ~DatabasePool();
    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;

    const std::filesystem::path& path() const noexcept;
    const DatabaseConfiguration& configuration() const noexcept;

    template <class F>
    auto read(F&& block)
    {
        return access(Access::read, std::forward<F>(block));
    }

    template <class F>
    auto write(F&& block)
    {
        return access(Access::write, std::forward<F>(block));
    }

    /// A block on the writer outside any transaction (for statements that
    /// cannot run in one, such as some pragmas or VACUUM, or for callers that
    /// manage transactions themselves with `Database::inTransaction`).
    template <class F>
    auto writeWithoutTransaction(F&& block)
    {
        return access(Access::writeWithoutTransaction, std::forward<F>(block));
    }

    /// Lets the accesses already running finish, then closes every connection.
    /// Accesses that have not started by then, and every later one, fail.
    /// Closing twice is harmless. Fails with `misuse` when called from inside
    /// a block of this pool.
    std::expected<void, DatabaseError> close();
    bool isClosed() const;

    /// Frees the page caches of the connections no access uses now (the idle
    /// readers, and the writer when no write holds it), for a caller that
    /// expects no access for a while. Accesses that start meanwhile wait for
    /// the idle readers at most as long as the freeing takes; the writer is
    /// skipped rather than waited for. Answers how many connections it
    /// freed; harmless on a closed pool.
    std::size_t releaseIdleMemory();

private:
    enum class Access { read, write, writeWithoutTransaction };

    /// Runs `block` on a connection as `kind` asks; throws `DatabaseError`.
    void perform(Access kind, const std::function<void(Database&)>& block);

    template <class F>
    auto access(Access kind, F&& block)
        -> std::expected<std::remove_cvref_t<std::invoke_result_t<F&, Database&>>, DatabaseError>
    {
        using Value = std::remove_cvref_t<std::invoke_result_t<F&, Database&>>;
        try {
            if constexpr (std::is_void_v<Value>) {
                perform(kind, [&](Database& db) { block(db); });
                return {};
            } else {
                std::optional<Value> value;
                perform(kind, [&](Database& db) { value.emplace(block(db)); });
                return std::move(*value);
            }
        } catch (const DatabaseError& error) {
            return std::unexpected(error);
        }
    }

    std::shared_ptr<Impl> impl_;
};

} // namespace korvana::platform
