#include <KorvanaPlatform/sqlite/Row.h>

#include "AsciiText.h"

#include <algorithm>
#include <utility>

namespace korvana::platform {

Row::Row(std::shared_ptr<const std::vector<std::string>> columnNames, std::vector<DatabaseValue> values)
    : columnNames_(std::move(columnNames))
    , values_(std::move(values))
{
}

bool Row::hasColumn(std::string_view column) const noexcept
{
    return std::ranges::any_of(*columnNames_,
                               [&](const std::string& name) { return detail::equalsIgnoringAsciiCase(name, column); });
}

const DatabaseValue& Row::value(std::size_t index) const
{
    if (index >= values_.size()) {
        throw DatabaseError(DatabaseError::range,
                            "column index " + std::to_string(index) + " out of range (row has " + std::to_string(values_.size())
                                + " columns)");
    }
    return values_[index];
}

const DatabaseValue& Row::value(std::string_view column) const
{
    for (std::size_t index = 0; index < columnNames_->size(); ++index) {
        if (detail::equalsIgnoringAsciiCase((*columnNames_)[index], column)) {
            return values_[index];
        }
    }
    throw DatabaseError(DatabaseError::range, "no column \"" + std::string(column) + "\" in row");
}

} // namespace korvana::platform
