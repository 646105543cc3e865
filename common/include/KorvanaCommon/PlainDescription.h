#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace korvana::common {

/// A value that has a plain, human-readable text: formattable with fmt ("{}"),
/// or writable to an output stream.
template <class T>
concept PlainDescribable = fmt::is_formattable<T>::value || requires(std::ostream& stream, const T& value) {
    stream << value;
};

/// The plain text of a value as log lines print it: strings without quotes,
/// booleans as "true"/"false", numbers in their shortest exact form. A
/// floating-point number with an integral value keeps a trailing ".0" so that
/// 5.0 reads "5.0" and is not mistaken for the integer 5.
template <PlainDescribable T>
std::string plainDescription(const T& value)
{
    if constexpr (std::is_floating_point_v<T>) {
        std::string text = fmt::format("{}", value);
        const bool integral = std::all_of(text.begin(), text.end(), [](char character) {
            return character == '-' || (character >= '0' && character <= '9');
        });
        if (integral) {
            text += ".0";
        }
        return text;
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        std::ostringstream stream;
        stream << value;
        return std::move(stream).str();
    }
}

} // namespace korvana::common
