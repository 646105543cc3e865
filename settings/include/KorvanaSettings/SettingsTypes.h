#pragma once

#include <KorvanaPlatform/PropertyValue.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvana::settings {

/// The value types of the typed settings. The names are the ones the settings
/// table uses for its value-type column.
using String = std::string;
using Data = std::vector<std::uint8_t>;
using Date = platform::PropertyValue::Date;
/// A dictionary from text keys to suite values (a value setting's dictionary).
using Dictionary = platform::PropertyValue::Dictionary;
/// A dictionary from text to text, kept as one keychain item.
using TextDictionary = std::map<std::string, std::string, std::less<>>;

} // namespace korvana::settings
