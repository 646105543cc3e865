/*
 * Gives access to the values of a result row by position or by column name. Names are resolved
 * through ColumnNames, an open-addressing hash table that ignores ASCII case and is built once,
 * then only read. A lookup by name yields an index into the row's values, and a name or index that
 * leads to no value ends in a DatabaseError.
 */
#include <KorvanaPlatform/sqlite/Row.h>

#include "AsciiText.h"

#include <utility>

namespace korvana::platform {

namespace detail {
namespace {

constexpr std::uint32_t lowerAscii(char c) noexcept
{
    const std::uint32_t byte = static_cast<unsigned char>(c);
    // The subtraction wraps for bytes below 'A', so one comparison covers both ends of the range.
    // Setting bit 5 turns 'Q' (0x51) into 'q' (0x71); other bytes stay as they are.
    return byte | (static_cast<std::uint32_t>(byte - 'A' < 26U) << 5U);
}

/// A hash that names alike without regard to ASCII case share: their length
/// and their first, middle and last characters, enough to tell a statement's
/// columns apart while costing the same for every length.
constexpr std::uint32_t nameHash(std::string_view name) noexcept
{
    std::uint32_t hash = static_cast<std::uint32_t>(name.size()) * 0x9E3779B1U;
    if (!name.empty()) {
        hash ^= lowerAscii(name.front()) | (lowerAscii(name[name.size() / 2]) << 8U)
            | (lowerAscii(name.back()) << 16U);
        hash *= 0x85EBCA6BU;
        // A slot is chosen by the low bits, but multiplication carries only upwards, so the high
        // bits are folded back down.
        hash ^= hash >> 15U;
    }
    return hash;
}

} // namespace

ColumnNames::ColumnNames(std::vector<std::string> names)
    : names_(std::move(names))
{
    std::size_t capacity = 4;
    // The capacity is a power of two so that a mask can replace the modulo, and at least twice the
    // number of names: 5 names get 16 slots. The empty slots that remain are what ends the probing
    // here and in find.
    while (capacity < 2 * names_.size()) {
        capacity *= 2;
    }
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t index = 0; index < names_.size(); ++index) {
        const std::uint32_t hash = nameHash(names_[index]);
        std::size_t slot = hash & mask;
        bool alikeBefore = false;
        while (slots_[slot] != 0 && !alikeBefore) {
            const std::uint64_t held = slots_[slot];
            // Of names that differ only in case, the first keeps its slot and later ones are not
            // entered, so find returns the leftmost column.
            alikeBefore = static_cast<std::uint32_t>(held >> 32U) == hash
                && equalsIgnoringAsciiCase(names_[static_cast<std::uint32_t>(held) - 1], names_[index]);
            slot = (slot + 1) & mask;
        }
        if (!alikeBefore) {
            // The upper half holds the hash, the lower half the index plus one, so that 0 can mean
            // an empty slot.
            slots_[slot] = (std::uint64_t{hash} << 32U) | (index + 1);
        }
    }
}

std::size_t ColumnNames::find(std::string_view column) const noexcept
{
    const std::uint32_t hash = nameHash(column);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t held = slots_[slot];
        if (held == 0) {
            return names_.size();
        }
        const std::size_t index = static_cast<std::uint32_t>(held) - 1;
        if (static_cast<std::uint32_t>(held >> 32U) != hash || names_[index].size() != column.size()) {
            continue;
        }
        // Equal hashes do not prove equal names: "abcde" and "axcye" share length, first, middle
        // and last characters.
        if (equalsIgnoringAsciiCase(names_[index], column)) {
            return index;
        }
    }
}

} // namespace detail

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throwNoColumn(std::string_view column)
{
    throw DatabaseError(DatabaseError::range, "no column \"" + std::string(column) + "\" in row");
}

} // namespace

// Builds a new name table for this row; the constructor below shares an existing one. columnNames
// must not be null.
Row::Row(std::shared_ptr<const std::vector<std::string>> columnNames, std::vector<DatabaseValue> values)
    : Row(std::make_shared<const detail::ColumnNames>(*columnNames), std::move(values))
{
}

Row::Row(std::shared_ptr<const detail::ColumnNames> columns, std::vector<DatabaseValue> values)
    : columns_(std::move(columns))
    , values_(std::move(values))
{
}

bool Row::hasColumn(std::string_view column) const noexcept
{
    // find reports a missing name as the number of names, which fails this test as long as the row
    // has no more values than names.
    return columns_->find(column) < values_.size();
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
    return values_[indexOf(column)];
}

std::size_t Row::indexOf(std::string_view column) const
{
    const std::size_t index = columns_->find(column);
    if (index < values_.size()) {
        return index;
    }
    throwNoColumn(column);
}

} // namespace korvana::platform
