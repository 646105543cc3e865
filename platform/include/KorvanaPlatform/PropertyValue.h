#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvana::platform {

/// One value of a settings suite: text, integer, floating-point number, flag,
/// date, bytes, or an array or dictionary of such values (the value kinds a
/// property list can hold).
class PropertyValue {
public:
    using Data = std::vector<std::uint8_t>;
    using Date = std::chrono::system_clock::time_point;
    using Array = std::vector<PropertyValue>;
    using Dictionary = std::map<std::string, PropertyValue, std::less<>>;

    enum class Kind { string, integer, real, boolean, date, data, array, dictionary };

    PropertyValue(std::string value);      // NOLINT(google-explicit-constructor)
    PropertyValue(const char* value);      // NOLINT(google-explicit-constructor)
    PropertyValue(std::int64_t value);     // NOLINT(google-explicit-constructor)
    PropertyValue(int value);              // NOLINT(google-explicit-constructor)
    PropertyValue(double value);           // NOLINT(google-explicit-constructor)
    PropertyValue(bool value);             // NOLINT(google-explicit-constructor)
    PropertyValue(Date value);             // NOLINT(google-explicit-constructor)
    PropertyValue(Data value);             // NOLINT(google-explicit-constructor)
    PropertyValue(Array value);            // NOLINT(google-explicit-constructor)
    PropertyValue(Dictionary value);       // NOLINT(google-explicit-constructor)

    Kind kind() const noexcept;

    /// Typed reads: the value when it is of that kind, none otherwise.
    /// `asInteger` also accepts a floating-point value without fraction and
    /// `asDouble` an integer (both are numbers); `asBool` accepts only flags.
    const std::string* asString() const noexcept;
    std::optional<std::int64_t> asInteger() const noexcept;
    std::optional<double> asDouble() const noexcept;
    std::optional<bool> asBool() const noexcept;
    std::optional<Date> asDate() const noexcept;
    const Data* asData() const noexcept;
    const Array* asArray() const noexcept;
    const Dictionary* asDictionary() const noexcept;

    /// True for integer and floating-point values.
    bool isNumber() const noexcept;

    friend bool operator==(const PropertyValue& lhs, const PropertyValue& rhs);

    /// The JSON form used by the suite files. Texts, numbers, flags, arrays and
    /// dictionaries are plain JSON; a date is {"$date": "<RFC 3339 UTC with
    /// nanoseconds>"} and bytes are {"$data": "<base64>"}. A dictionary whose
    /// only key starts with "$" is escaped as {"$dict": {...}} so user keys
    /// can never be mistaken for a tag.
    nlohmann::json toJSON() const;

    /// Reads the JSON form back; none for JSON that is not a valid encoding
    /// (null, a malformed tag) or that is nested deeper than
    /// `maximumJSONDepth` (BoundedJSON.h).
    static std::optional<PropertyValue> fromJSON(const nlohmann::json& json);

private:
    struct ArrayBox;
    struct DictionaryBox;
    std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary> storage_;
};

} // namespace korvana::platform
