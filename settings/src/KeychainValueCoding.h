#pragma once

#include <KorvanaSettings/Number.h>
#include <KorvanaSettings/SettingsTypes.h>

#include <KorvanaPlatform/PropertyValue.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::settings::coding {

/// "2026-01-02T03:04:05.123456789Z": RFC 3339 in UTC, always nine fraction
/// digits. Years 0 to 9999.
std::string formatDate(Date date);
/// Reads RFC 3339 in UTC ("Z") with 0 to 9 fraction digits; none for anything
/// else.
std::optional<Date> parseDate(std::string_view text);

/// A JSON object of text values as UTF-8 bytes; none when a key or value is
/// not valid UTF-8.
std::optional<Data> encodeTextDictionary(const TextDictionary& dictionary);
/// None unless the bytes are a JSON object whose values are all text.
std::optional<TextDictionary> decodeTextDictionary(const Data& bytes);

/// The payload of a keychain item for a value of each kind.
Data encode(const String& value);
Data encode(const Number& value);
Data encode(const Data& value);
Data encode(const Date& value);

/// The value of a payload; none when it does not decode as that kind.
template <class T>
std::optional<T> decode(const Data& payload);

/// A suite value as the kind of a setting; none when it is another kind.
template <class T>
std::optional<T> fromPropertyValue(const platform::PropertyValue& value);

platform::PropertyValue toPropertyValue(const String& value);
platform::PropertyValue toPropertyValue(const Number& value);
platform::PropertyValue toPropertyValue(const Data& value);
platform::PropertyValue toPropertyValue(const Date& value);
platform::PropertyValue toPropertyValue(const Dictionary& value);

/// "text", "number", ... for log lines.
template <class T>
std::string_view kindName();

// The kinds each template is defined for.
template <> std::optional<String> decode<String>(const Data& payload);
template <> std::optional<Number> decode<Number>(const Data& payload);
template <> std::optional<Data> decode<Data>(const Data& payload);
template <> std::optional<Date> decode<Date>(const Data& payload);
template <> std::optional<String> fromPropertyValue<String>(const platform::PropertyValue& value);
template <> std::optional<Number> fromPropertyValue<Number>(const platform::PropertyValue& value);
template <> std::optional<Data> fromPropertyValue<Data>(const platform::PropertyValue& value);
template <> std::optional<Date> fromPropertyValue<Date>(const platform::PropertyValue& value);
template <> std::optional<Dictionary> fromPropertyValue<Dictionary>(const platform::PropertyValue& value);
template <> std::string_view kindName<String>();
template <> std::string_view kindName<Number>();
template <> std::string_view kindName<Data>();
template <> std::string_view kindName<Date>();
template <> std::string_view kindName<Dictionary>();

} // namespace korvana::settings::coding
