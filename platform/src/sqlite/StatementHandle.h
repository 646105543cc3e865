#pragma once

#include <KorvanaPlatform/sqlite/DatabaseError.h>
#include <KorvanaPlatform/sqlite/DatabaseValue.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvana::platform::detail {

/// An sqlite3_stmt with its connection and text; finalised on destruction.
class StatementHandle {
public:
    StatementHandle(sqlite3* db, sqlite3_stmt* statement, std::string sql);
    ~StatementHandle();
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;

    sqlite3* db() const noexcept { return db_; }
    sqlite3_stmt* statement() const noexcept { return statement_; }
    const std::string& sql() const noexcept { return sql_; }

    /// The connection's current error, attributed to this statement.
    DatabaseError lastError() const;

    /// Back to the start, keeping bindings. Does nothing when the statement
    /// has not been stepped since it was prepared or last reset.
    void reset() noexcept;
    /// One `sqlite3_step`; the statement needs a reset afterwards.
    int step() noexcept
    {
        stepped_ = true;
        return sqlite3_step(statement_);
    }

    /// The statement's column names with their look-up table, read once and
    /// shared by every row it yields; read again after SQLite re-prepared the
    /// statement (a schema change may have changed them).
    const std::shared_ptr<const ColumnNames>& columnNames();

private:
    sqlite3* db_;
    sqlite3_stmt* statement_;
    std::string sql_;
    std::shared_ptr<const ColumnNames> columnNames_;
    int columnNamesPreparation_ = 0;
    bool stepped_ = false;
};

/// The connection's current error (extended code and message).
DatabaseError connectionError(sqlite3* db, std::string sql = {});

/// SQLITE_TRANSIENT without its old-style cast: SQLite copies the bytes.
inline sqlite3_destructor_type transientDestructor()
{
    return reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));
}

} // namespace korvana::platform::detail
