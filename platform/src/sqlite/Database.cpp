#include "sqlite/DatabaseImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace korvana::platform {

Database::Impl::Impl(sqlite3* connection, std::filesystem::path databasePath, bool isReadOnly)
    : db(connection)
    , path(std::move(databasePath))
    , readOnly(isReadOnly)
{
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

std::string quotedName(std::string_view identifier)
{
    return Database::quoteIdentifier(identifier);
}

} // namespace

namespace detail {

std::unique_ptr<Database> openConnection(const std::filesystem::path& path, bool readOnly,
                                         const DatabaseConfiguration& configuration)
{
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
    }
    database->execute("PRAGMA foreign_keys = ON");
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

void Database::executeWithArguments(std::string_view sql, const std::vector<DatabaseValue>& arguments)
{
    if (!arguments.empty()) {
        prepare(sql).setArguments(arguments).execute();
        return;
    }
    // A single statement (the usual case: BEGIN, COMMIT, a pragma) goes
    // through the statement cache.
    if (const auto cached = impl_->statementCache.find(sql);
        cached != impl_->statementCache.end() && cached->second.use_count() == 1) {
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
            impl_->statementCache.emplace(std::string(sql), handle);
        }
        first = false;
        statement.execute();
        rest = tail != nullptr ? std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))
                               : std::string_view();
    }
}

Statement Database::prepare(std::string_view sql)
{
    if (const auto found = impl_->statementCache.find(sql); found != impl_->statementCache.end()) {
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
    impl_->statementCache.emplace(std::string(sql), handle);
    return Statement(std::move(handle));
}

std::int64_t Database::changes() const noexcept
{
    return sqlite3_changes64(impl_->db);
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
    std::string result = "\"";
    for (const char c : identifier) {
        result += c;
        if (c == '"') {
            result += '"';
        }
    }
    result += '"';
    return result;
}

void Database::insert(std::string_view table, const DatabaseColumns& columns)
{
    std::string names;
    std::string placeholders;
    std::vector<DatabaseValue> values;
    for (const auto& [name, value] : columns) {
        names += (names.empty() ? "" : ", ") + quotedName(name);
        placeholders += placeholders.empty() ? "?" : ", ?";
        values.push_back(value);
    }
    executeWithArguments("INSERT INTO " + quotedName(table) + " (" + names + ") VALUES (" + placeholders + ")", values);
}

bool Database::update(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey)
{
    const auto isKey = [&](const std::string& name) {
        return std::ranges::find(primaryKey, name) != primaryKey.end();
    };
    std::string condition;
    std::vector<DatabaseValue> keyValues;
    for (const auto& keyColumn : primaryKey) {
        const auto found = std::ranges::find_if(columns, [&](const auto& column) { return column.first == keyColumn; });
        if (found == columns.end()) {
            throw DatabaseError(DatabaseError::misuse, "record has no value for key column \"" + keyColumn + "\"");
        }
        condition += (condition.empty() ? "" : " AND ") + quotedName(keyColumn) + " = ?";
        keyValues.push_back(found->second);
    }
    if (primaryKey.empty()) {
        throw DatabaseError(DatabaseError::misuse, "record update needs a primary key");
    }
    std::string assignments;
    std::vector<DatabaseValue> values;
    for (const auto& [name, value] : columns) {
        if (!isKey(name)) {
            assignments += (assignments.empty() ? "" : ", ") + quotedName(name) + " = ?";
            values.push_back(value);
        }
    }
    if (assignments.empty()) {
        // Only key columns: the row either exists or it does not.
        return prepare("SELECT 1 FROM " + quotedName(table) + " WHERE " + condition).setArguments(keyValues).fetchOne().has_value();
    }
    values.insert(values.end(), keyValues.begin(), keyValues.end());
    executeWithArguments("UPDATE " + quotedName(table) + " SET " + assignments + " WHERE " + condition, values);
    return changes() > 0;
}

void Database::save(std::string_view table, const DatabaseColumns& columns, const std::vector<std::string>& primaryKey)
{
    if (!update(table, columns, primaryKey)) {
        insert(table, columns);
    }
}

bool Database::deleteWhere(std::string_view table, const DatabaseColumns& key)
{
    if (key.empty()) {
        throw DatabaseError(DatabaseError::misuse, "record deletion needs a key");
    }
    std::string condition;
    std::vector<DatabaseValue> values;
    for (const auto& [name, value] : key) {
        condition += (condition.empty() ? "" : " AND ") + quotedName(name) + " = ?";
        values.push_back(value);
    }
    executeWithArguments("DELETE FROM " + quotedName(table) + " WHERE " + condition, values);
    return changes() > 0;
}

} // namespace korvana::platform
