#pragma once

#include <exception>
#include <string>

namespace korvana::platform {

/// A failure reported by SQLite or by the database layer itself.
///
/// `code()` is SQLite's extended result code (extended codes are switched on
/// for every connection), so callers can tell a foreign-key violation (787)
/// from a unique-key violation (2067) and a corrupt file (11) from a file
/// that is not a database (26). `primaryCode()` is its low byte. `sql()` is the
/// statement text involved, never the values bound to it.
///
/// Inside a read or write block the layer throws this type; `DatabasePool`
/// catches it at the block's boundary and returns it as the error of a
/// `std::expected`.
class DatabaseError : public std::exception {
public:
    // Result codes callers of the layer compare against (sqlite3.h values).
    static constexpr int error = 1;
    static constexpr int busy = 5;
    static constexpr int corrupt = 11;
    static constexpr int constraint = 19;
    static constexpr int mismatch = 20;
    static constexpr int misuse = 21;
    static constexpr int range = 25;
    static constexpr int notADatabase = 26;
    static constexpr int constraintForeignKey = 787;
    static constexpr int constraintNotNull = 1299;
    static constexpr int constraintPrimaryKey = 1555;
    static constexpr int constraintUnique = 2067;

    DatabaseError(int code, std::string message, std::string sql = {});

    /// The extended result code.
    int code() const noexcept { return code_; }
    /// The primary result code (the low byte of the extended one).
    int primaryCode() const noexcept { return code_ & 0xFF; }
    /// SQLite's message (sqlite3_errmsg) or the layer's own.
    const std::string& message() const noexcept { return message_; }
    /// The statement involved, without its bound values; empty when none.
    const std::string& sql() const noexcept { return sql_; }

    /// "SQLite error <code>: <message>", followed by
    /// " - while executing `<sql>`" when a statement is involved.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const DatabaseError& lhs, const DatabaseError& rhs)
    {
        return lhs.code_ == rhs.code_ && lhs.message_ == rhs.message_ && lhs.sql_ == rhs.sql_;
    }

private:
    int code_;
    std::string message_;
    std::string sql_;
    std::string description_;
};

} // namespace korvana::platform
