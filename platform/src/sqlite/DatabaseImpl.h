#pragma once

#include "sqlite/StatementHandle.h"

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabaseConfiguration.h>

#include <sqlite3.h>

#include <filesystem>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvana::platform {

struct Database::Impl {
    Impl(sqlite3* connection, std::filesystem::path databasePath, bool isReadOnly);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    sqlite3* db;
    std::filesystem::path path;
    bool readOnly;
    // Hashes SQL texts as views, so that a look-up with the caller's text
    // builds no key string. A long text is hashed by its length and a sample
    // of its bytes (its start, its end and pieces spread between): a miss of
    // the recent statements then costs a few hundred bytes' hash, not the
    // whole text's. Texts that share a hash are told apart by the map's
    // comparison of the whole text, so no two texts ever share a statement.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    using StatementCache =
        std::unordered_map<std::string, std::shared_ptr<detail::StatementHandle>, TextHash, std::equal_to<>>;
    // Prepared statements by SQL text. A handle in use by a `Statement` is
    // shared; the cache hands out another one meanwhile. Entries stay until
    // the connection closes.
    StatementCache statementCache;

    /// The cache's entry for this text, or null.
    StatementCache::value_type* findStatement(std::string_view sql);
    /// Caches `handle` for this text.
    void cacheStatement(std::string_view sql, std::shared_ptr<detail::StatementHandle> handle);

    /// The kinds of statement the record helpers (`insert`, `update`,
    /// `upsert`, `deleteWhere`) write.
    enum class RecordStatement { insert, update, upsert, deleteWhere };
    /// The text of a record helper's statement on `table` for these columns'
    /// names (in their order) and key, written by `build` the first time.
    /// A table's records are written with the same columns again and again:
    /// the text is kept, at an address of its own, which the statement cache
    /// then finds at once. Past `recordTextCount` texts, one is written into
    /// `scratch` each time instead.
    const std::string& recordText(RecordStatement kind, std::string_view table, const DatabaseColumns& columns,
                                  const std::vector<std::string>& key, std::string& scratch,
                                  const std::function<void(std::string&)>& build);

private:
    struct RecordText {
        RecordStatement kind;
        std::string table;
        std::vector<std::string> names;
        std::vector<std::string> key;
        std::string sql;
    };
    static constexpr std::size_t recordTextCount = 64;
    // A deque: the texts keep their addresses as it grows.
    std::deque<RecordText> recordTexts;

    // The entries found last, by the address of the text they were found
    // with. Most texts are literals, looked up again and again from the same
    // address: a hit then compares the text once instead of hashing it and
    // comparing it. A text at a reused address that differs is not a hit.
    // With 64 places the texts a sync reads and writes with took each
    // other's places so often that about one look-up in six hashed its text; with
    // 256 (4 KB a connection) about one in fifty does.
    struct RecentStatement {
        const char* text = nullptr;
        StatementCache::value_type* entry = nullptr;
    };
    static constexpr std::size_t recentStatementCount = 256;
    RecentStatement recentStatements[recentStatementCount];

    RecentStatement& recentStatementFor(const char* text) noexcept
    {
        return recentStatements[(reinterpret_cast<std::uintptr_t>(text) >> 3) % recentStatementCount];
    }
};

namespace detail {

/// The writer's log checkpoints taken off its commits: SQLite no longer
/// checkpoints the log inside a commit, and `committed(context, frames)` is
/// called on the committing thread after each commit with the frames the
/// log holds then. `openConnection` sets `checkpointFrames` to the log size
/// at which SQLite checkpointed it at commit (`wal_autocheckpoint`); when
/// that is 0 (never), nothing is taken over.
struct LogCheckpointHandOver {
    void (*committed)(void* context, int frames) = nullptr;
    void* context = nullptr;
    std::int64_t checkpointFrames = 0;
};

/// Opens and sets up one connection of a pool: extended result codes, busy
/// time-out, the Unicode collation, foreign keys; on the writer also WAL and
/// recursive triggers, and `handOver` when given (it must outlive the
/// connection). Finally runs the configuration's prepareDatabase hook.
/// Throws `DatabaseError`.
std::unique_ptr<Database> openConnection(const std::filesystem::path& path, bool readOnly,
                                         const DatabaseConfiguration& configuration,
                                         LogCheckpointHandOver* handOver = nullptr);

/// Registers `Database::unicodeCanonicalCollation` on the connection.
void registerUnicodeCanonicalCollation(sqlite3* db);

} // namespace detail
} // namespace korvana::platform
