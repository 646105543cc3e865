#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::platform {

/// HTTP header fields in the order they were added. Names are compared without
/// regard to ASCII case; the spelling first given is kept.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    /// The value of the first field named `name`, or none.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const;

    /// Sets `name` to `value`: the first field of that name takes the value (and
    /// keeps its place), further fields of that name are removed; a new name is
    /// appended.
    void set(std::string name, std::string value);
    /// Appends a field even when one of that name exists (e.g. "Set-Cookie").
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    /// Sets every field of `other` on this one, in `other`'s order.
    void merge(const HttpHeaders& other);

    const std::vector<Field>& fields() const noexcept { return fields_; }
    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

    bool operator==(const HttpHeaders&) const = default;

    /// Compares two header names the way HTTP does (ASCII case-insensitive).
    static bool namesEqual(std::string_view a, std::string_view b) noexcept;

private:
    std::vector<Field> fields_;
};

} // namespace korvana::platform
