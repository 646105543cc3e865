#pragma once

#include <KorvanaPlatform/sqlite/DatabaseValue.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

namespace detail {

/// A statement's column names with a table that finds a column by name in
/// one hashed look-up, built once per prepared statement and shared by the
/// rows it yields. Names compare as `Row` describes; of names alike that way
/// the table holds the first.
class ColumnNames {
public:
    explicit ColumnNames(std::vector<std::string> names);

    const std::vector<std::string>& names() const noexcept { return names_; }

    /// The index of the first column named `column`; `names().size()` when none is.
    std::size_t find(std::string_view column) const noexcept;

private:
    std::vector<std::string> names_;
    // Open addressing: a name's hash in the high half, its index + 1 in the
    // low half, 0 for an empty slot.
    std::vector<std::uint64_t> slots_;
};

} // namespace detail

/// One fetched row: the column names of its statement and a copy of its
/// values, so a row stays valid after the statement and the block that
/// fetched it are gone.
///
/// Columns are found by index (0-based) or by name; names compare without
/// regard to ASCII case, as SQLite compares them, and the first column of a
/// name wins (a join that selects two "id" columns gives the left one).
/// A missing column or a value that cannot be decoded throws `DatabaseError`.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columnNames, std::vector<DatabaseValue> values);

    std::size_t count() const noexcept { return values_.size(); }
    const std::vector<std::string>& columnNames() const noexcept { return columns_->names(); }
    const std::vector<DatabaseValue>& values() const noexcept { return values_; }

    bool hasColumn(std::string_view column) const noexcept;
    /// The index of the column `value(column)` answers: for reading the
    /// columns of many rows of one statement by index, found once.
    std::size_t indexOf(std::string_view column) const;

    const DatabaseValue& value(std::size_t index) const;
    const DatabaseValue& value(std::string_view column) const;

    template <class T>
    T get(std::size_t index) const
    {
        const auto& found = value(index);
        return decode<T>(found, columns_->names()[index]);
    }

    template <class T>
    T get(std::string_view column) const
    {
        return decode<T>(value(column), column);
    }

    friend bool operator==(const Row& lhs, const Row& rhs)
    {
        return lhs.columnNames() == rhs.columnNames() && lhs.values_ == rhs.values_;
    }

private:
    // Refills its rows in place as it steps through them.
    friend class Statement;

    Row(std::shared_ptr<const detail::ColumnNames> columns, std::vector<DatabaseValue> values);

    template <class T>
    static T decode(const DatabaseValue& value, std::string_view column)
    {
        try {
            return value.as<T>();
        } catch (const DatabaseError& error) {
            throw DatabaseError(error.code(), error.message() + " in column \"" + std::string(column) + "\"");
        }
    }

    std::shared_ptr<const detail::ColumnNames> columns_;
    std::vector<DatabaseValue> values_;
};

} // namespace korvana::platform
