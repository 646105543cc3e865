/*
 * Builds a set of two header fields, reading the language from the process's locale environment
 * variables at each call.
 */
#include <KorvanaPlatform/HttpSessionConfiguration.h>

#include <cstdlib>
#include <string_view>

namespace korvana::platform {

namespace {

/// "de-CH" from "de_CH.UTF-8"; "en" when the locale says nothing useful.
std::string preferredLanguage()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset, so the next one is tried.
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string_view locale(value);
        locale = locale.substr(0, locale.find_first_of(".@"));
        // The first non-empty variable decides: with LC_ALL=C and LANG=de_CH.UTF-8 the search
        // stops here and the result is "en".
        if (locale.empty() || locale == "C" || locale == "POSIX") {
            break;
        }
        std::string language(locale);
        for (char& c : language) {
            if (c == '_') {
                c = '-';
            }
        }
        return language;
    }
    return "en";
}

} // namespace

HttpHeaders HttpSessionConfiguration::defaultHeaders()
{
    return HttpHeaders{
        {"Accept-Language", preferredLanguage() + ";q=1.0"},
        {"User-Agent", "Korvana/1 (Linux)"},
    };
}

} // namespace korvana::platform
