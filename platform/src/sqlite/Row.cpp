#include <KorvanaPlatform/sqlite/Row.h>

#include <algorithm>
#include <utility>

namespace korvana::platform {

namespace {

bool equalIgnoringAsciiCase(std::string_view lhs, std::string_view rhs)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lhs.size() == rhs.size()
        && std::equal(lhs.begin(), lhs.end(), rhs.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

} // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> columnNames, std::vector<DatabaseValue> values)
    : columnNames_(std::move(columnNames))
    , values_(std::move(values))
{
}

bool Row::hasColumn(std::string_view column) const noexcept
{
    return std::ranges::any_of(*columnNames_, [&](const std::string& name) { return equalIgnoringAsciiCase(name, column); });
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
        if (equalIgnoringAsciiCase((*columnNames_)[index], column)) {
            return values_[index];
        }
    }
    throw DatabaseError(DatabaseError::range, "no column \"" + std::string(column) + "\" in row");
}

} // namespace korvana::platform
