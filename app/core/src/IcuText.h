#pragma once

#include <unicode/unistr.h>

#include <string>

namespace korvana::app {

/// An ICU text as UTF-8.
inline std::string icuUtf8(const icu::UnicodeString& text)
{
    std::string result;
    text.toUTF8String(result);
    return result;
}

} // namespace korvana::app
