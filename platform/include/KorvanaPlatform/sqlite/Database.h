#pragma once

#include <KorvanaPlatform/sqlite/DatabaseValue.h>
#include <KorvanaPlatform/sqlite/Row.h>
#include <KorvanaPlatform/sqlite/Statement.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::platform {

/// Column names with their values, in column order, as a record is written.
using DatabaseColumns = std::vector<std::pair<std::string, DatabaseValue>>;

/// One SQLite connection, as a read or write block of `DatabasePool` sees it.
///
/// Every connection is opened with extended result codes, the pool's busy
/// time-out, `PRAGMA foreign_keys = ON` and the collation
/// `unicodeCanonicalCollation` registered; the writing connection also has
/// `PRAGMA recursive_triggers = ON`. Prepared statements are cached per
/// connection by their SQL text. All calls throw `DatabaseError` on failure
/// and must be made from the block the connection was handed to.
class Database {
public:
    /// Collation under which canonically equivalent texts are equal (a
    /// precomposed "é" and "e" followed by a combining acute accent), whatever
    /// their normalisation form; all other texts differ. It compares with
    /// ICU's root collator at identical strength with normalisation on, so
    /// unequal texts sort in the root locale's order. Use as
    /// `... WHERE path = ? COLLATE unicodeCanonical`.
    static constexpr std::string_view unicodeCanonicalCollation = "unicodeCanonical";

    enum class TransactionKind { deferred, immediate, exclusive };

    /// Implementation detail: the open connection and its statement cache.
    struct Impl;
    explicit Database(std::unique_ptr<Impl> impl);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const noexcept;
    bool isReadOnly() const noexcept;

    /// The bytes SQLite holds on the heap, over every connection of the
    /// process.
    static std::int64_t memoryInUse() noexcept;

    /// Frees the pages this connection keeps cached and no open statement
    /// holds; later reads load them from the file again. Only for a
    /// connection no other thread uses meanwhile.
    void releaseCachedPages() noexcept;

    /// Runs SQL text. Without arguments the text may hold several statements,
    /// none of which may have parameters. With arguments it must be a single
    /// statement with exactly that many parameters.
    template <class... Args>
    void execute(std::string_view sql, const Args&... args)
    {
        if constexpr (sizeof...(Args) == 0) {
            executeWithArguments(sql, {});
        } else {
            prepare(sql).arguments(args...).execute();
        }
    }
    void executeWithArguments(std::string_view sql, const std::vector<DatabaseValue>& arguments);

    /// The cached prepared statement for this single-statement text, reset,
    /// with its bindings cleared. When the cached statement is still held by
    /// another `Statement`, a fresh one is prepared instead.
    Statement prepare(std::string_view sql);

    template <class... Args>
    std::vector<Row> fetchAll(std::string_view sql, const Args&... args)
    {
        return prepare(sql).arguments(args...).fetchAll();
    }

    template <class... Args>
    std::optional<Row> fetchOne(std::string_view sql, const Args&... args)
    {
        return prepare(sql).arguments(args...).fetchOne();
    }

    template <class T, class... Args>
    std::optional<T> fetchValue(std::string_view sql, const Args&... args)
    {
        return prepare(sql).arguments(args...).template fetchValue<T>();
    }

    template <class T, class... Args>
    std::vector<T> fetchValues(std::string_view sql, const Args&... args)
    {
        return prepare(sql).arguments(args...).template fetchValues<T>();
    }

    /// Rows changed by the last INSERT, UPDATE or DELETE on this connection
    /// (not counting changes made by triggers).
    std::int64_t changes() const noexcept;
    /// Rows inserted, updated or deleted through this connection since it was
    /// opened, those of triggers and foreign-key actions included: while no
    /// other connection writes, an unchanged count means that the connection
    /// changed no row in between.
    std::int64_t totalChanges() const noexcept;
    std::int64_t lastInsertRowid() const noexcept;
    /// The most parameters one statement may bind on this connection (SQLite's
    /// limit on the number of variables, as the library was built or set).
    std::size_t maximumParameterCount() const noexcept;
    /// Lowers that limit for this connection (it cannot rise above the
    /// library's own); for a test that needs lists longer than the limit.
    void setMaximumParameterCount(std::size_t count) noexcept;

    /// Whether a table (not a view) of this name exists in the main schema;
    /// the name compares without regard to ASCII case.
    bool tableExists(std::string_view table);

    bool isInsideTransaction() const noexcept;
    void beginTransaction(TransactionKind kind = TransactionKind::deferred);
    void commit();
    void rollback();

    /// Runs `block` inside a transaction (BEGIN IMMEDIATE on a writable
    /// connection, DEFERRED on a read-only one): committed when it returns,
    /// rolled back when it throws. The connection must not be inside a
    /// transaction already (a write block of the pool is).
    void inTransaction(const std::function<void()>& block);

    // Record persistence by primary key. Table and column names are quoted
    // as identifiers; values are always bound.

    /// INSERT of every column.
    void insert(std::string_view table, const DatabaseColumns& columns);
    /// UPDATE of the columns not in `primaryKey` of the row whose key columns
    /// equal the record's; returns whether such a row existed.
    bool update(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey);
    /// `update`, followed by `insert` when no row had the key.
    void save(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey);
    /// `save` in one statement (INSERT ... ON CONFLICT (key) DO UPDATE): a new
    /// row is inserted, an existing one updated in place (its rowid kept), and
    /// the same triggers fire as for `save`. `primaryKey` must be the table's
    /// primary key. The one difference: an update that breaks another
    /// uniqueness constraint fails here, where `save` follows that
    /// constraint's own conflict clause; callers make sure it cannot happen.
    void upsert(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey);
    /// DELETE of the row(s) whose columns equal `key`; returns whether a row
    /// was deleted.
    bool deleteWhere(std::string_view table, const DatabaseColumns& key);

    /// Quotes a table or column name for SQL ("name", inner quotes doubled).
    static std::string quoteIdentifier(std::string_view identifier);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace korvana::platform
