#pragma once

#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvana::platform {

/// One SQLite value: NULL, a 64-bit integer, a double, UTF-8 text or a blob.
///
/// Arguments of statements are converted to this type (Booleans become 0 and
/// 1, an empty `std::optional` becomes NULL), and rows hold their columns as
/// values of this type. `as<T>()` decodes a value; a value that cannot be
/// represented as `T` throws `DatabaseError` with code `mismatch`.
class DatabaseValue {
public:
    using Blob = std::vector<std::uint8_t>;
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
    enum class Kind { null, integer, real, text, blob };

    DatabaseValue() = default;
    DatabaseValue(std::nullptr_t) {}
    DatabaseValue(std::nullopt_t) {}
    DatabaseValue(bool value) : storage_(std::int64_t{value ? 1 : 0}) {}

    template <std::integral I>
        requires(!std::same_as<I, bool>)
    DatabaseValue(I value) : storage_(checkedInteger(value))
    {
    }

    template <std::floating_point F>
    DatabaseValue(F value) : storage_(static_cast<double>(value))
    {
    }

    DatabaseValue(std::string value) : storage_(std::move(value)) {}
    DatabaseValue(std::string_view value) : storage_(std::string(value)) {}
    /// A null pointer gives NULL.
    DatabaseValue(const char* value)
    {
        if (value != nullptr) {
            storage_ = std::string(value);
        }
    }
    DatabaseValue(Blob value) : storage_(std::move(value)) {}

    template <class T>
        requires std::constructible_from<DatabaseValue, const T&>
    DatabaseValue(const std::optional<T>& value)
    {
        if (value) {
            *this = DatabaseValue(*value);
        }
    }

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }
    const Storage& storage() const noexcept { return storage_; }

    /// Decodes the value (see `DatabaseValueDecoder` for the conversions).
    template <class T>
    T as() const;

    /// A short text for messages: "NULL", the number, the text in quotes or
    /// the blob's length.
    std::string debugDescription() const;

    friend bool operator==(const DatabaseValue&, const DatabaseValue&) = default;

private:
    // Reads a column into a value of a row it refills, reusing its text's buffer.
    friend class Statement;

    template <std::integral I>
    static std::int64_t checkedInteger(I value)
    {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (value > static_cast<std::make_unsigned_t<std::int64_t>>(std::numeric_limits<std::int64_t>::max())) {
                throw DatabaseError(DatabaseError::mismatch, "integer argument does not fit a 64-bit signed integer");
            }
        }
        return static_cast<std::int64_t>(value);
    }

    Storage storage_;
};

/// Decoding of database values into C++ types. Supported: `DatabaseValue`
/// itself, `bool` (any non-zero number is true), integral types (integers,
/// doubles with an integral value in range, and texts holding such a number),
/// floating-point types (integers and doubles), `std::string` (text, numbers in
/// their decimal form, blobs as bytes), `DatabaseValue::Blob` (blob or text
/// bytes) and `std::optional<T>` of any of them (NULL gives an empty
/// optional). NULL decoded into a non-optional type throws.
template <class T>
struct DatabaseValueDecoder;

namespace detail {
[[noreturn]] void throwDatabaseDecodingError(const DatabaseValue& value, std::string_view typeName);
std::optional<std::int64_t> databaseValueAsInt64(const DatabaseValue& value);
std::optional<double> databaseValueAsDouble(const DatabaseValue& value);
std::optional<std::string> databaseValueAsString(const DatabaseValue& value);
std::optional<DatabaseValue::Blob> databaseValueAsBlob(const DatabaseValue& value);
} // namespace detail

template <>
struct DatabaseValueDecoder<DatabaseValue> {
    static DatabaseValue decode(const DatabaseValue& value) { return value; }
};

template <>
struct DatabaseValueDecoder<bool> {
    static bool decode(const DatabaseValue& value)
    {
        if (const auto number = detail::databaseValueAsDouble(value)) {
            return *number != 0;
        }
        detail::throwDatabaseDecodingError(value, "a Boolean");
    }
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct DatabaseValueDecoder<I> {
    static I decode(const DatabaseValue& value)
    {
        if (const auto number = detail::databaseValueAsInt64(value)) {
            if (std::in_range<I>(*number)) {
                return static_cast<I>(*number);
            }
        }
        detail::throwDatabaseDecodingError(value, "an integer in the range of the requested type");
    }
};

template <std::floating_point F>
struct DatabaseValueDecoder<F> {
    static F decode(const DatabaseValue& value)
    {
        if (const auto number = detail::databaseValueAsDouble(value)) {
            return static_cast<F>(*number);
        }
        detail::throwDatabaseDecodingError(value, "a floating-point number");
    }
};

template <>
struct DatabaseValueDecoder<std::string> {
    static std::string decode(const DatabaseValue& value)
    {
        if (auto text = detail::databaseValueAsString(value)) {
            return std::move(*text);
        }
        detail::throwDatabaseDecodingError(value, "a text");
    }
};

template <>
struct DatabaseValueDecoder<DatabaseValue::Blob> {
    static DatabaseValue::Blob decode(const DatabaseValue& value)
    {
        if (auto bytes = detail::databaseValueAsBlob(value)) {
            return std::move(*bytes);
        }
        detail::throwDatabaseDecodingError(value, "a blob");
    }
};

template <class T>
struct DatabaseValueDecoder<std::optional<T>> {
    static std::optional<T> decode(const DatabaseValue& value)
    {
        if (value.isNull()) {
            return std::nullopt;
        }
        return DatabaseValueDecoder<T>::decode(value);
    }
};

template <class T>
T DatabaseValue::as() const
{
    return DatabaseValueDecoder<T>::decode(*this);
}

} // namespace korvana::platform
