/*
 * Binds values to prepared SQLite statements, steps them and copies the resulting columns into
 * values and rows that outlive the step. Binding and running share one handle, which remembers
 * whether the statement has been stepped and so whether a reset is due. Executing and fetching
 * both go through `run`, which resets before the first step and again after the last; bindings
 * survive this, so a statement can run again with the same values. Failures are read from the
 * connection and thrown as `DatabaseError`, which has to happen before another call on that
 * connection replaces them.
 */
#include "sqlite/StatementHandle.h"

#include <KorvanaPlatform/sqlite/Statement.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvana::platform {

namespace detail {

StatementHandle::StatementHandle(sqlite3* db, sqlite3_stmt* statement, std::string sql)
    : db_(db)
    , statement_(statement)
    , sql_(std::move(sql))
{
}

StatementHandle::~StatementHandle()
{
    // Only the statement is owned, so `db_` stays open. Finalising returns the last step's error
    // again, which is dropped here.
    sqlite3_finalize(statement_);
}

DatabaseError StatementHandle::lastError() const
{
    // The connection keeps only its latest call's outcome, so ask right after the failing call.
    return connectionError(db_, sql_);
}

void StatementHandle::reset() noexcept
{
    // sqlite3_reset repeats the error of the last step; that error has
    // already been reported where it happened.
    if (stepped_) {
        sqlite3_reset(statement_);
        // Later calls then cost only the test above: `setArguments` with three values asks for
        // four resets, and at most the first reaches SQLite.
        stepped_ = false;
    }
}

const std::shared_ptr<const ColumnNames>& StatementHandle::columnNames()
{
    // SQLite counts its automatic re-preparations; the final 0 reads the counter without clearing
    // it. Names read at count 0 are rebuilt once a schema change has raised it to 1.
    const int preparation = sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (!columnNames_ || preparation != columnNamesPreparation_) {
        const int count = sqlite3_column_count(statement_);
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(count));
        for (int index = 0; index < count; ++index) {
            // SQLite returns null here when memory runs out; an empty name keeps the later names
            // at their own column index.
            const char* name = sqlite3_column_name(statement_, index);
            names.emplace_back(name == nullptr ? "" : name);
        }
        // A new object is made instead of changing the old one, because rows fetched earlier may
        // still share it.
        columnNames_ = std::make_shared<const ColumnNames>(std::move(names));
        columnNamesPreparation_ = preparation;
    }
    return columnNames_;
}

DatabaseError connectionError(sqlite3* db, std::string sql)
{
    return DatabaseError(sqlite3_extended_errcode(db), sqlite3_errmsg(db), std::move(sql));
}

} // namespace detail

namespace {

// Copies one column of the current row. SQLite's pointers last only until the next step or reset,
// and the type has to be read before any call that may convert the value.
DatabaseValue columnValue(sqlite3_stmt* statement, int index)
{
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
        return DatabaseValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, index)));
    case SQLITE_FLOAT:
        return DatabaseValue(sqlite3_column_double(statement, index));
    case SQLITE_TEXT: {
        const auto* text = sqlite3_column_text(statement, index);
        // Asked after the text, so that it counts the UTF-8 bytes just produced. Using this length
        // keeps zero bytes inside the text.
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
        return DatabaseValue(std::string(reinterpret_cast<const char*>(text), size));
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
        // SQLite gives a null pointer for a zero-length blob, which has to stay an empty blob and
        // not turn into NULL.
        return DatabaseValue(bytes == nullptr ? DatabaseValue::Blob{} : DatabaseValue::Blob(bytes, bytes + size));
    }
    default:
        return DatabaseValue();
    }
}

/// Steps the statement from its start; `onRow` returns false to stop early.
template <class OnRow>
void run(detail::StatementHandle& handle, OnRow&& onRow)
{
    // If `onRow` throws, the loop is left without a reset, so a run cannot assume that the one
    // before it ended cleanly.
    handle.reset();
    while (true) {
        const int rc = handle.step();
        if (rc == SQLITE_ROW) {
            if (!onRow(handle.statement())) {
                break;
            }
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            // The error is taken before the reset, while it is still the connection's latest.
            // Every code other than a row or the end lands here, a busy database included; nothing
            // is retried.
            auto error = handle.lastError();
            handle.reset();
            throw error;
        }
    }
    // Ends the statement so that it holds no read transaction open.
    handle.reset();
}

} // namespace

Statement::Statement(std::shared_ptr<detail::StatementHandle> handle) : handle_(std::move(handle)) {}
Statement::~Statement() = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;

const std::string& Statement::sql() const
{
    return handle_->sql();
}

int Statement::parameterCount() const
{
    return sqlite3_bind_parameter_count(handle_->statement());
}

std::vector<std::string> Statement::columnNames() const
{
    return handle_->columnNames()->names();
}

Statement& Statement::bind(int index, const DatabaseValue& value) &
{
    auto* statement = handle_->statement();
    // Parameters count from one: with three of them, 0 and 4 are both refused, before the
    // statement is reset or a binding changed.
    if (index < 1 || index > sqlite3_bind_parameter_count(statement)) {
        throw DatabaseError(DatabaseError::range,
                            "parameter index " + std::to_string(index) + " out of range (statement has "
                                + std::to_string(sqlite3_bind_parameter_count(statement)) + " parameters)",
                            handle_->sql());
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset. The other
    // parameters keep their values.
    handle_->reset();
    int rc = SQLITE_OK;
    switch (value.kind()) {
    case DatabaseValue::Kind::null:
        rc = sqlite3_bind_null(statement, index);
        break;
    case DatabaseValue::Kind::integer:
        rc = sqlite3_bind_int64(statement, index, std::get<std::int64_t>(value.storage()));
        break;
    case DatabaseValue::Kind::real:
        rc = sqlite3_bind_double(statement, index, std::get<double>(value.storage()));
        break;
    case DatabaseValue::Kind::text: {
        const auto& text = std::get<std::string>(value.storage());
        // SQLite copies the bytes during the call, so `value` may go away before the statement
        // runs.
        rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), detail::transientDestructor(), SQLITE_UTF8);
        break;
    }
    case DatabaseValue::Kind::blob: {
        // A null pointer would bind NULL, so an empty blob is bound as a
        // zero-length blob explicitly.
        const auto& bytes = std::get<DatabaseValue::Blob>(value.storage());
        rc = bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                           : sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), detail::transientDestructor());
        break;
    }
    }
    if (rc != SQLITE_OK) {
        throw handle_->lastError();
    }
    return *this;
}

// Tries the name as given, then, if it has no prefix, with each prefix in turn. For a statement
// with only `@id`, "id" fails as "id" and ":id" and is found as "@id"; with both `:id` and `@id`,
// the colon wins. A name with a prefix has to match exactly.
Statement& Statement::bind(std::string_view name, const DatabaseValue& value) &
{
    auto* statement = handle_->statement();
    const std::string exact(name);
    int index = sqlite3_bind_parameter_index(statement, exact.c_str());
    if (index == 0 && !name.empty() && name.front() != ':' && name.front() != '@' && name.front() != '$') {
        for (const char prefix : std::array{':', '@', '$'}) {
            index = sqlite3_bind_parameter_index(statement, (std::string(1, prefix) + exact).c_str());
            if (index != 0) {
                break;
            }
        }
    }
    if (index == 0) {
        throw DatabaseError(DatabaseError::range, "no parameter named \"" + exact + "\"", handle_->sql());
    }
    return bind(index, value);
}

// Checks the count before touching anything: two arguments for three parameters throw and leave
// the old bindings in place. SQLite reports the highest parameter number, so a lone `?5` asks for
// five arguments.
void Statement::startArguments(std::size_t count)
{
    const int parameters = parameterCount();
    if (count != static_cast<std::size_t>(parameters)) {
        throw DatabaseError(DatabaseError::range,
                            "wrong number of statement arguments: " + std::to_string(count) + " for "
                                + std::to_string(parameters) + " parameters",
                            handle_->sql());
    }
    clearBindings();
}

// Unlike `bind`, this neither resets the statement nor checks the index itself, so
// `startArguments` or another reset has to come first.
void Statement::bindText(int index, std::string_view text)
{
    // A null pointer would bind NULL: an empty view may have one.
    const char* bytes = text.data() != nullptr ? text.data() : "";
    if (sqlite3_bind_text64(handle_->statement(), index, bytes, text.size(), detail::transientDestructor(), SQLITE_UTF8)
        != SQLITE_OK) {
        throw handle_->lastError();
    }
}

Statement& Statement::setArguments(const std::vector<DatabaseValue>& arguments) &
{
    startArguments(arguments.size());
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        // If one value fails to bind, those before it stay bound and those after it remain NULL
        // from the clearing.
        bind(static_cast<int>(index) + 1, arguments[index]);
    }
    return *this;
}

Statement& Statement::clearBindings() &
{
    handle_->reset();
    // A reset alone keeps bindings; this sets them all to NULL.
    sqlite3_clear_bindings(handle_->statement());
    return *this;
}

// Rows are ignored but still stepped through to the end, so a query does all its work.
void Statement::execute()
{
    run(*handle_, [](sqlite3_stmt*) { return true; });
}

std::vector<Row> Statement::fetchAll()
{
    // Stays empty when the statement yields no row. An error in a later step throws and discards
    // the rows gathered so far.
    std::vector<Row> rows;
    std::shared_ptr<const detail::ColumnNames> names;
    run(*handle_, [&](sqlite3_stmt* statement) {
        // Names are taken once the statement has run: a re-preparation after
        // a schema change may have changed them.
        if (!names) {
            names = handle_->columnNames();
        }
        const int count = sqlite3_column_count(statement);
        std::vector<DatabaseValue> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int index = 0; index < count; ++index) {
            values.push_back(columnValue(statement, index));
        }
        rows.push_back(Row(names, std::move(values)));
        return true;
    });
    return rows;
}

// Passes the same `Row` object to each call, overwritten by the next step and destroyed at the
// end, so `onRow` has to copy what it wants to keep.
void Statement::stepRows(const std::function<bool(const Row&)>& onRow)
{
    std::optional<Row> row;
    try {
        run(*handle_, [&](sqlite3_stmt* statement) {
            const auto count = static_cast<std::size_t>(sqlite3_column_count(statement));
            if (!row) {
                row.emplace(Row(handle_->columnNames(), std::vector<DatabaseValue>(count)));
            }
            for (std::size_t index = 0; index < count; ++index) {
                auto& storage = row->values_[index].storage_;
                const int column = static_cast<int>(index);
                // With "hello" in one row and "hi" in the next, the second is assigned into the
                // first one's string. A NULL or number in between replaces that string, and the
                // next text starts a new one.
                if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
                    // The text of the row before keeps its buffer for this one.
                    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
                    const std::string_view text(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
                    if (auto* kept = std::get_if<std::string>(&storage)) {
                        kept->assign(text);
                    } else {
                        storage.emplace<std::string>(text);
                    }
                } else {
                    row->values_[index] = columnValue(statement, column);
                }
            }
            return onRow(*row);
        });
    } catch (...) {
        // Thrown by `onRow`: the statement ends here all the same.
        handle_->reset();
        throw;
    }
}

std::optional<Row> Statement::fetchOne()
{
    std::optional<Row> row;
    run(*handle_, [&](sqlite3_stmt* statement) {
        const int count = sqlite3_column_count(statement);
        std::vector<DatabaseValue> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int index = 0; index < count; ++index) {
            values.push_back(columnValue(statement, index));
        }
        row.emplace(Row(handle_->columnNames(), std::move(values)));
        // Stops after the first row; later rows are never stepped to, and no row at all leaves the
        // result empty.
        return false;
    });
    return row;
}

// An empty result means there was no row; a NULL in the first column comes back as a value.
std::optional<DatabaseValue> Statement::fetchFirstValue()
{
    std::optional<DatabaseValue> value;
    run(*handle_, [&](sqlite3_stmt* statement) {
        if (sqlite3_column_count(statement) > 0) {
            value = columnValue(statement, 0);
        }
        return false;
    });
    return value;
}

std::vector<DatabaseValue> Statement::fetchFirstColumn()
{
    std::vector<DatabaseValue> values;
    run(*handle_, [&](sqlite3_stmt* statement) {
        if (sqlite3_column_count(statement) > 0) {
            // NULLs are added as well, so positions in the result match the rows.
            values.push_back(columnValue(statement, 0));
        }
        return true;
    });
    return values;
}

} // namespace korvana::platform
