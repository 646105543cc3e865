/*
 * Keeps header fields as an ordered list of pairs whose names compare without regard to ASCII
 * case. add() appends without looking for the name and so can leave duplicates, while set(), which
 * the initializer list and merge() go through, brings a name down to one field.
 */
#include <KorvanaPlatform/HttpHeaders.h>

#include "AsciiText.h"

#include <algorithm>

namespace korvana::platform {

bool HttpHeaders::namesEqual(std::string_view a, std::string_view b) noexcept
{
    return detail::equalsIgnoringAsciiCase(a, b);
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields)
{
    // A name listed twice ends with its last value, at the place of the first.
    for (const auto& [name, value] : fields) {
        set(name, value);
    }
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const
{
    // With duplicates the first field wins.
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (namesEqual(fieldName, name)) {
            return fieldValue;
        }
    }
    return std::nullopt;
}

bool HttpHeaders::contains(std::string_view name) const { return value(name).has_value(); }

void HttpHeaders::set(std::string name, std::string value)
{
    auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    // The first match keeps its place and its spelling: setting a to 4 in A:1, b:2, a:3 leaves
    // A:4, b:2.
    first->second = std::move(value);
    const auto index = static_cast<std::size_t>(first - fields_.begin());
    std::erase_if(fields_, [&, i = std::size_t{0}](const Field& f) mutable {
        return i++ > index && namesEqual(f.first, name);
    });
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name)
{
    std::erase_if(fields_, [&](const Field& f) { return namesEqual(f.first, name); });
}

void HttpHeaders::merge(const HttpHeaders& other)
{
    for (const auto& [name, value] : other.fields_) {
        set(name, value);
    }
}

} // namespace korvana::platform
