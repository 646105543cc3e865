#include "sqlite/DatabaseImpl.h"
#include "sqlite/SqliteMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ranges>
#include <utility>

namespace korvana::platform {

Database::Impl::Impl(sqlite3* connection, std::filesystem::path databasePath, bool isReadOnly)
    : db(connection)
    , path(std::move(databasePath))
    , readOnly(isReadOnly)
{
}

std::size_t Database::Impl::TextHash::operator()(std::string_view text) const noexcept
{
    constexpr std::size_t edge = 128;
    constexpr std::size_t pieces = 16;
    constexpr std::size_t piece = 8;
    char sample[2 * edge + pieces * piece];
    // A text no longer than the sample is hashed whole.
    if (text.size() <= sizeof sample) {
        return std::hash<std::string_view>{}(text);
    }
    std::memcpy(sample, text.data(), edge);
    std::memcpy(sample + edge, text.data() + text.size() - edge, edge);
    // Pieces at even steps over the middle, which is longer than they are together.
    const std::size_t middle = text.size() - 2 * edge;
    for (std::size_t index = 0; index < pieces; ++index) {
        const std::size_t at = edge + (middle - piece) * index / (pieces - 1);
        std::memcpy(sample + 2 * edge + index * piece, text.data() + at, piece);
    }
    const std::size_t hash = std::hash<std::string_view>{}(std::string_view(sample, sizeof sample));
    return hash ^ (text.size() * 0x9E3779B97F4A7C15ULL + (hash << 6U) + (hash >> 2U));
}

Database::Impl::StatementCache::value_type* Database::Impl::findStatement(std::string_view sql)
{
    RecentStatement& recent = recentStatementFor(sql.data());
    if (recent.text == sql.data() && recent.entry != nullptr && recent.entry->first == sql) {
        return recent.entry;
    }
    const auto found = statementCache.find(sql);
    if (found == statementCache.end()) {
        return nullptr;
    }
    // Entries of an unordered map keep their address until they are erased.
    recent = {sql.data(), &*found};
    return &*found;
}

void Database::Impl::cacheStatement(std::string_view sql, std::shared_ptr<detail::StatementHandle> handle)
{
    const auto [entry, inserted] = statementCache.emplace(std::string(sql), std::move(handle));
    if (inserted) {
        recentStatementFor(sql.data()) = {sql.data(), &*entry};
    }
}

const std::string& Database::Impl::recordText(RecordStatement kind, std::string_view table,
                                              const DatabaseColumns& columns, const std::vector<std::string>& key,
                                              std::string& scratch, const std::function<void(std::string&)>& build)
{
    const auto sameNames = [&](const RecordText& kept) {
        return kept.names.size() == columns.size() &&
               std::ranges::equal(kept.names, columns, {}, {}, [](const auto& column) -> const std::string& {
                   return column.first;
               });
    };
    for (const auto& kept : recordTexts) {
        if (kept.kind == kind && kept.table == table && kept.key == key && sameNames(kept)) {
            return kept.sql;
        }
    }
    scratch.clear();
    build(scratch);
    if (recordTexts.size() >= recordTextCount) {
        return scratch;
    }
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const auto& column : columns) {
        names.push_back(column.first);
    }
    recordTexts.push_back({kind, std::string(table), std::move(names), key, scratch});
    return recordTexts.back().sql;
}

Database::Impl::~Impl()
{
    statementCache.clear();
    // close_v2 defers the close until a Statement still held somewhere is
    // finalised, instead of failing with SQLITE_BUSY.
    sqlite3_close_v2(db);
}

namespace {

/// Whether what follows the first statement of `sql`, from `tail` on, holds
/// only white space and semicolons. The text need not end with a NUL.
bool isBlankTail(std::string_view sql, const char* tail)
{
    if (tail == nullptr) {
        return true;
    }
    for (const char* end = sql.data() + sql.size(); tail < end; ++tail) {
        if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') {
            return false;
        }
    }
    return true;
}

/// Prepares the first statement of `sql`; `tail` receives the rest. A null
/// handle means the text held only white space or comments.
std::shared_ptr<detail::StatementHandle> prepareStatement(sqlite3* db, std::string_view sql, const char** tail)
{
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw detail::connectionError(db, std::string(sql));
    }
    if (statement == nullptr) {
        return nullptr;
    }
    const char* end = tail != nullptr && *tail != nullptr ? *tail : sql.data() + sql.size();
    return std::make_shared<detail::StatementHandle>(db, statement,
                                                     std::string(sql.data(), static_cast<std::size_t>(end - sql.data())));
}

/// Creates the file with mode 0600 when it does not exist yet, so that the
/// database never exists with wider permissions (SQLite would apply the
/// umask to 0644). An existing file keeps its mode.
void createPrivateFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        const bool modeSet = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
        const int savedErrno = errno;
        ::close(fd);
        if (!modeSet) {
            throw DatabaseError(SQLITE_CANTOPEN, "could not set the mode of the database file: " + std::string(std::strerror(savedErrno)));
        }
        return;
    }
    if (errno != EEXIST) {
        throw DatabaseError(SQLITE_CANTOPEN, "could not create the database file " + path.string() + ": " + std::strerror(errno));
    }
}

/// Appends the identifier in double quotes, doubling the quotes inside.
void appendQuoted(std::string& text, std::string_view identifier)
{
    text += '"';
    // Piece by piece up to each quote (the usual name has none).
    for (std::size_t quote = identifier.find('"'); quote != std::string_view::npos; quote = identifier.find('"')) {
        text.append(identifier.substr(0, quote + 1));
        text += '"';
        identifier.remove_prefix(quote + 1);
    }
    text.append(identifier);
    text += '"';
}

// SQLite takes its allocator only before its first use, which may come from
// code outside this layer: it is installed while the program loads.
[[maybe_unused]] const bool sqliteConfiguredAtLoad = detail::configureSqlite();

} // namespace

namespace detail {

namespace {

int logCommitted(void* context, sqlite3*, const char*, int frames)
{
    const auto* handOver = static_cast<const LogCheckpointHandOver*>(context);
    handOver->committed(handOver->context, frames);
    return SQLITE_OK;
}

} // namespace

std::unique_ptr<Database> openConnection(const std::filesystem::path& path, bool readOnly,
                                         const DatabaseConfiguration& configuration, LogCheckpointHandOver* handOver)
{
    (void)configureSqlite();
    if (!readOnly) {
        createPrivateFile(path);
    }
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX
        | SQLITE_OPEN_EXRESCODE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        auto error = db != nullptr ? connectionError(db) : DatabaseError(rc, sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw error;
    }
    auto database = std::make_unique<Database>(std::make_unique<Database::Impl>(db, path, readOnly));
    sqlite3_extended_result_codes(db, 1);
    // A statement whose LIKE or GLOB pattern is a bound value would otherwise
    // be compiled again every time a value is bound to it, since the planner
    // may choose by the pattern; a plan that never depends on bound values
    // keeps each cached statement compiled once.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(std::clamp<std::int64_t>(configuration.busyTimeout.count(), 0, INT32_MAX)));
    registerUnicodeCanonicalCollation(db);
    if (!readOnly) {
        // The first statement reads the file header: a file that is not a
        // database fails here with SQLITE_NOTADB.
        const auto mode = database->fetchValue<std::string>("PRAGMA journal_mode = WAL");
        if (!mode || *mode != "wal") {
            throw DatabaseError(DatabaseError::error, "could not switch the database to write-ahead logging",
                                "PRAGMA journal_mode = WAL");
        }
        database->execute("PRAGMA synchronous = NORMAL");
        database->execute("PRAGMA recursive_triggers = ON");
        if (handOver != nullptr && handOver->committed != nullptr) {
            // The hook takes the place of SQLite's own one, which checkpoints
            // at this size.
            handOver->checkpointFrames = database->fetchValue<std::int64_t>("PRAGMA wal_autocheckpoint").value_or(0);
            if (handOver->checkpointFrames > 0) {
                sqlite3_wal_hook(db, logCommitted, handOver);
            }
        }
    }
    database->execute("PRAGMA foreign_keys = ON");
    // Pages are read with pread, not through a mapping (mmap_size stays 0):
    // a read transaction that finds the log changed by another connection
    // drops the connection's mapping along with its page cache, and mapping
    // the file again for every such transaction costs more than the copies
    // it saves (bulk downloads took about a fifth more CPU with it).
    if (configuration.prepareDatabase) {
        configuration.prepareDatabase(*database);
    }
    return database;
}

} // namespace detail

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

const std::filesystem::path& Database::path() const noexcept
{
    return impl_->path;
}

bool Database::isReadOnly() const noexcept
{
    return impl_->readOnly;
}

std::int64_t Database::memoryInUse() noexcept
{
    return detail::sqliteMemoryInUse();
}

void Database::releaseCachedPages() noexcept
{
    sqlite3_db_release_memory(impl_->db);
}

void Database::executeWithArguments(std::string_view sql, const std::vector<DatabaseValue>& arguments)
{
    if (!arguments.empty()) {
        prepare(sql).setArguments(arguments).execute();
        return;
    }
    // A single statement (the usual case: BEGIN, COMMIT, a pragma) goes
    // through the statement cache.
    if (const auto* cached = impl_->findStatement(sql); cached != nullptr && cached->second.use_count() == 1) {
        Statement statement(cached->second);
        statement.clearBindings().execute();
        return;
    }
    // Otherwise the text may hold several statements: run them one by one.
    // None may have parameters, since no argument was given.
    std::string_view rest = sql;
    bool first = true;
    while (!rest.empty()) {
        const char* tail = nullptr;
        auto handle = prepareStatement(impl_->db, rest, &tail);
        if (!handle) {
            break;
        }
        Statement statement(handle);
        if (statement.parameterCount() != 0) {
            throw DatabaseError(DatabaseError::range, "statement has parameters but no arguments were given",
                                handle->sql());
        }
        if (first && isBlankTail(rest, tail)) {
            impl_->cacheStatement(sql, handle);
        }
        first = false;
        statement.execute();
        rest = tail != nullptr ? std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))
                               : std::string_view();
    }
}

Statement Database::prepare(std::string_view sql)
{
    if (auto* found = impl_->findStatement(sql); found != nullptr) {
        if (found->second.use_count() == 1) {
            found->second->reset();
            sqlite3_clear_bindings(found->second->statement());
            return Statement(found->second);
        }
        const char* tail = nullptr;
        return Statement(prepareStatement(impl_->db, sql, &tail));
    }
    const char* tail = nullptr;
    auto handle = prepareStatement(impl_->db, sql, &tail);
    if (!handle) {
        throw DatabaseError(DatabaseError::misuse, "no statement in SQL text", std::string(sql));
    }
    if (!isBlankTail(sql, tail)) {
        throw DatabaseError(DatabaseError::misuse, "several statements in SQL text of a prepared statement",
                            std::string(sql));
    }
    impl_->cacheStatement(sql, handle);
    return Statement(std::move(handle));
}

std::int64_t Database::changes() const noexcept
{
    return sqlite3_changes64(impl_->db);
}

std::int64_t Database::totalChanges() const noexcept
{
    return sqlite3_total_changes64(impl_->db);
}

std::int64_t Database::lastInsertRowid() const noexcept
{
    return sqlite3_last_insert_rowid(impl_->db);
}

std::size_t Database::maximumParameterCount() const noexcept
{
    // A negative new value only reads the limit.
    const int limit = sqlite3_limit(impl_->db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

void Database::setMaximumParameterCount(std::size_t count) noexcept
{
    const auto limit = static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
    (void)sqlite3_limit(impl_->db, SQLITE_LIMIT_VARIABLE_NUMBER, limit);
}

bool Database::tableExists(std::string_view table)
{
    return fetchValue<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
                                    table)
        .has_value();
}

bool Database::isInsideTransaction() const noexcept
{
    return sqlite3_get_autocommit(impl_->db) == 0;
}

void Database::beginTransaction(TransactionKind kind)
{
    switch (kind) {
    case TransactionKind::deferred:
        execute("BEGIN DEFERRED TRANSACTION");
        break;
    case TransactionKind::immediate:
        execute("BEGIN IMMEDIATE TRANSACTION");
        break;
    case TransactionKind::exclusive:
        execute("BEGIN EXCLUSIVE TRANSACTION");
        break;
    }
}

void Database::commit()
{
    execute("COMMIT TRANSACTION");
}

void Database::rollback()
{
    execute("ROLLBACK TRANSACTION");
}

void Database::inTransaction(const std::function<void()>& block)
{
    beginTransaction(impl_->readOnly ? TransactionKind::deferred : TransactionKind::immediate);
    try {
        block();
        // A block may have ended the transaction itself (or SQLite may have
        // rolled it back after an error); then there is nothing to commit.
        if (isInsideTransaction()) {
            commit();
        }
    } catch (...) {
        if (isInsideTransaction()) {
            try {
                rollback();
            } catch (const DatabaseError&) {
                // The original failure is the one worth reporting.
            }
        }
        throw;
    }
}

std::string Database::quoteIdentifier(std::string_view identifier)
{
    std::string result;
    appendQuoted(result, identifier);
    return result;
}

namespace {

/// The text of a record helper's statement that is not kept, built in
/// place: one buffer per thread, kept between calls (the statement keeps its
/// own copy).
std::string& recordStatementText()
{
    thread_local std::string text;
    return text;
}

/// Appends `"name" = ?` for each column, joined by `separator`.
template <class Names>
void appendAssignments(std::string& text, const Names& names, std::string_view separator)
{
    bool first = true;
    for (const auto& name : names) {
        if (!first) {
            text += separator;
        }
        first = false;
        appendQuoted(text, name);
        text += " = ?";
    }
}

/// "INSERT INTO <table> (<columns>) VALUES (?, …" without the closing
/// parenthesis of the values.
void appendInsertInto(std::string& sql, std::string_view table, const DatabaseColumns& columns)
{
    sql += "INSERT INTO ";
    appendQuoted(sql, table);
    sql += " (";
    for (std::size_t index = 0; index < columns.size(); ++index) {
        if (index > 0) {
            sql += ", ";
        }
        appendQuoted(sql, columns[index].first);
    }
    sql += ") VALUES (";
    for (std::size_t index = 0; index < columns.size(); ++index) {
        sql += index > 0 ? ", ?" : "?";
    }
}

/// Binds the columns' values, in their order, to the statement's parameters.
void bindInOrder(Statement& statement, const DatabaseColumns& columns)
{
    int parameter = 0;
    for (const auto& column : columns) {
        statement.bind(++parameter, column.second);
    }
}

} // namespace

void Database::insert(std::string_view table, const DatabaseColumns& columns)
{
    static const std::vector<std::string> noKey;
    const std::string& sql = impl_->recordText(Impl::RecordStatement::insert, table, columns, noKey,
                                               recordStatementText(), [&](std::string& text) {
                                                   appendInsertInto(text, table, columns);
                                                   text += ')';
                                               });
    // The values are bound where they are, not copied into an argument list.
    Statement statement = prepare(sql);
    bindInOrder(statement, columns);
    statement.execute();
}

bool Database::update(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey)
{
    if (primaryKey.empty()) {
        throw DatabaseError(DatabaseError::misuse, "record update needs a primary key");
    }
    const auto isKey = [&](const std::string& name) {
        return std::ranges::find(primaryKey, name) != primaryKey.end();
    };
    const auto keyValue = [&](const std::string& keyColumn) -> const DatabaseValue& {
        const auto found = std::ranges::find_if(columns, [&](const auto& column) { return column.first == keyColumn; });
        if (found == columns.end()) {
            throw DatabaseError(DatabaseError::misuse, "record has no value for key column \"" + keyColumn + "\"");
        }
        return found->second;
    };
    for (const auto& keyColumn : primaryKey) {
        (void)keyValue(keyColumn);
    }
    const bool onlyKeys = std::ranges::all_of(columns, [&](const auto& column) { return isKey(column.first); });

    const std::string& sql = impl_->recordText(
        Impl::RecordStatement::update, table, columns, primaryKey, recordStatementText(), [&](std::string& text) {
            if (onlyKeys) {
                // Only key columns: the row either exists or it does not.
                text += "SELECT 1 FROM ";
                appendQuoted(text, table);
            } else {
                text += "UPDATE ";
                appendQuoted(text, table);
                text += " SET ";
                bool first = true;
                for (const auto& column : columns) {
                    if (!isKey(column.first)) {
                        text += first ? "" : ", ";
                        first = false;
                        appendQuoted(text, column.first);
                        text += " = ?";
                    }
                }
            }
            text += " WHERE ";
            appendAssignments(text, primaryKey, " AND ");
        });

    Statement statement = prepare(sql);
    int parameter = 0;
    for (const auto& column : columns) {
        if (!isKey(column.first)) {
            statement.bind(++parameter, column.second);
        }
    }
    for (const auto& keyColumn : primaryKey) {
        statement.bind(++parameter, keyValue(keyColumn));
    }
    if (onlyKeys) {
        return statement.fetchOne().has_value();
    }
    statement.execute();
    return changes() > 0;
}

void Database::save(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey)
{
    if (!update(table, columns, primaryKey)) {
        insert(table, columns);
    }
}

void Database::upsert(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey)
{
    if (primaryKey.empty()) {
        throw DatabaseError(DatabaseError::misuse, "record upsert needs a primary key");
    }
    const auto isKey = [&](const std::string& name) {
        return std::ranges::find(primaryKey, name) != primaryKey.end();
    };
    for (const auto& keyColumn : primaryKey) {
        if (std::ranges::none_of(columns, [&](const auto& column) { return column.first == keyColumn; })) {
            throw DatabaseError(DatabaseError::misuse, "record has no value for key column \"" + keyColumn + "\"");
        }
    }
    const std::string& sql = impl_->recordText(
        Impl::RecordStatement::upsert, table, columns, primaryKey, recordStatementText(), [&](std::string& text) {
            appendInsertInto(text, table, columns);
            text += ") ON CONFLICT (";
            for (std::size_t index = 0; index < primaryKey.size(); ++index) {
                if (index > 0) {
                    text += ", ";
                }
                appendQuoted(text, primaryKey[index]);
            }
            text += ") DO ";
            bool first = true;
            for (const auto& column : columns) {
                if (isKey(column.first)) {
                    continue;
                }
                text += first ? "UPDATE SET " : ", ";
                first = false;
                appendQuoted(text, column.first);
                text += " = excluded.";
                appendQuoted(text, column.first);
            }
            if (first) {
                // Only key columns: an existing row stays as it is.
                text += "NOTHING";
            }
        });
    Statement statement = prepare(sql);
    bindInOrder(statement, columns);
    statement.execute();
}

bool Database::deleteWhere(std::string_view table, const DatabaseColumns& key)
{
    if (key.empty()) {
        throw DatabaseError(DatabaseError::misuse, "record deletion needs a key");
    }
    static const std::vector<std::string> noKey;
    const std::string& sql = impl_->recordText(Impl::RecordStatement::deleteWhere, table, key, noKey,
                                               recordStatementText(), [&](std::string& text) {
                                                   text += "DELETE FROM ";
                                                   appendQuoted(text, table);
                                                   text += " WHERE ";
                                                   appendAssignments(text, key | std::views::keys, " AND ");
                                               });
    Statement statement = prepare(sql);
    bindInOrder(statement, key);
    statement.execute();
    return changes() > 0;
}

} // namespace korvana::platform
