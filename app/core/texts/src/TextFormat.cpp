/*
 * Fills the placeholders of a format text with the caller's arguments, in one pass from left to
 * right. Text outside placeholders is copied, and a placeholder takes either the next argument in
 * line or the one its position names. A format short of arguments still gives a result, with the
 * gaps left empty, and one warning is logged at the end.
 */
#include <KorvanaAppTexts/TextFormat.h>

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <charconv>
#include <cstddef>
#include <optional>

namespace korvana::app {

namespace {

platform::LogChannel& textsLog()
{
    static const auto channel = platform::Logger::channel("GUI", platform::LogVerbosity::warnings);
    return *channel;
}

std::string argumentText(const FormatArgument& argument)
{
    if (const auto* number = std::get_if<std::int64_t>(&argument)) {
        return std::to_string(*number);
    }
    return std::get<std::string>(argument);
}

/// The length of a conversion's length modifier and type at `at` when it is
/// one the formatter knows ("@", "lld", "ld", "d", "i"), else 0.
std::size_t conversionLength(std::string_view format, std::size_t at)
{
    for (const std::string_view conversion : {"@", "lld", "ld", "d", "i"}) {
        if (format.substr(at, conversion.size()) == conversion) {
            return conversion.size();
        }
    }
    return 0;
}

} // namespace

std::string formatText(std::string_view format, std::span<const FormatArgument> arguments)
{
    std::string result;
    result.reserve(format.size());
    std::size_t nextArgument = 0;
    std::size_t missing = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            result.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            result.push_back('%');
            i += 2;
            continue;
        }
        // A positional placeholder: "%<n>$" before the conversion.
        std::size_t at = i + 1;
        // Stays empty unless a number from 1 up is followed by '$'; then "%2$@" gives position 1
        // and leaves the running counter alone. For "%0$@" or a number too large for size_t, `at`
        // stays on the first digit, no conversion matches there and the percent sign is kept.
        std::optional<std::size_t> position;
        std::size_t digitsEnd = at;
        while (digitsEnd < format.size() && format[digitsEnd] >= '0' && format[digitsEnd] <= '9') {
            ++digitsEnd;
        }
        if (digitsEnd > at && digitsEnd < format.size() && format[digitsEnd] == '$') {
            std::size_t value = 0;
            const auto [end, error] = std::from_chars(format.data() + at, format.data() + digitsEnd, value);
            if (error == std::errc() && end == format.data() + digitsEnd && value >= 1) {
                position = value - 1;
                at = digitsEnd + 1;
            }
        }
        const std::size_t length = conversionLength(format, at);
        if (length == 0) {
            // Not a placeholder this formatter knows: keep it as written.
            result.push_back('%');
            // Only the percent sign is consumed, so what follows goes through the loop again as
            // ordinary text: "50% off %q" comes out unchanged.
            ++i;
            continue;
        }
        const std::size_t index = position ? *position : nextArgument++;
        if (index < arguments.size()) {
            result += argumentText(arguments[index]);
        } else {
            ++missing;
        }
        i = at + length;
    }
    // Counts gaps, not formats: "%lld of %lld" without arguments reports two in its single line.
    if (missing > 0) {
        textsLog().warning("Text format \"{}\" has {} placeholder(s) without an argument ({} given)", format,
                           missing, arguments.size());
    }
    return result;
}

std::string formatText(std::string_view format, std::initializer_list<FormatArgument> arguments)
{
    return formatText(format, std::span<const FormatArgument>(arguments.begin(), arguments.size()));
}

} // namespace korvana::app
