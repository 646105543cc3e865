#pragma once

#include <KorvanaPlatform/sqlite/DatabaseValue.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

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
    const std::vector<std::string>& columnNames() const noexcept { return *columnNames_; }
    const std::vector<DatabaseValue>& values() const noexcept { return values_; }

    bool hasColumn(std::string_view column) const noexcept;

    const DatabaseValue& value(std::size_t index) const;
    const DatabaseValue& value(std::string_view column) const;

    template <class T>
    T get(std::size_t index) const
    {
        const auto& found = value(index);
        return decode<T>(found, (*columnNames_)[index]);
    }

    template <class T>
    T get(std::string_view column) const
    {
        return decode<T>(value(column), column);
    }

    friend bool operator==(const Row& lhs, const Row& rhs)
    {
        return *lhs.columnNames_ == *rhs.columnNames_ && lhs.values_ == rhs.values_;
    }

private:
    // Refills its rows in place as it steps through them.
    friend class Statement;

    template <class T>
    static T decode(const DatabaseValue& value, std::string_view column)
    {
        try {
            return value.as<T>();
        } catch (const DatabaseError& error) {
            throw DatabaseError(error.code(), error.message() + " in column \"" + std::string(column) + "\"");
        }
    }

    std::shared_ptr<const std::vector<std::string>> columnNames_;
    std::vector<DatabaseValue> values_;
};

} // namespace korvana::platform
