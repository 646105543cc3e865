/*
 * Writes byte counts and percentages as text for display. Both go through ICU number formats of
 * the process's default locale, which are made at first use, shared by all callers and locked
 * while in use. byteCount() picks the unit itself and leaves the digits to decimal(), while
 * percent() uses a second format with settings of its own.
 */
#include <KorvanaAppCore/ShellFormatters.h>
#include "IcuText.h"

#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>

namespace korvana::app {

namespace {

/// One ICU number format behind a lock: formatting changes its settings.
struct LockedNumberFormat {
    std::mutex lock;
    std::unique_ptr<icu::NumberFormat> format;
};

// A number format of the process's locale, or none when ICU has none.
std::unique_ptr<icu::NumberFormat> numberFormat(bool percentStyle)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> made(
        percentStyle ? icu::NumberFormat::createPercentInstance(icu::Locale::getDefault(), status)
                     : icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    if (percentStyle && made) {
        made->setMaximumFractionDigits(0);
    }
    return made;
}

LockedNumberFormat& decimalFormat()
{
    // Built once, so a default locale changed after the first use does not reach this format.
    static LockedNumberFormat shared{.lock = {}, .format = numberFormat(false)};
    return shared;
}

LockedNumberFormat& percentFormat()
{
    static LockedNumberFormat shared{.lock = {}, .format = numberFormat(true)};
    return shared;
}

// `value` with at most `fractionDigits` fraction digits, rounded half up.
std::string decimal(double value, int fractionDigits)
{
    auto& shared = decimalFormat();
    std::lock_guard guard(shared.lock);
    // Without an ICU format the text has six fraction digits whatever was asked for: 12 becomes
    // "12.000000".
    if (!shared.format) {
        return std::to_string(value);
    }
    // Set again at each call because callers with different digit counts share the format. A
    // minimum of zero drops trailing zeros, so 1.50 is written as 1.5.
    shared.format->setMinimumFractionDigits(0);
    shared.format->setMaximumFractionDigits(fractionDigits);
    shared.format->setRoundingMode(icu::NumberFormat::kRoundHalfUp);
    icu::UnicodeString text;
    shared.format->format(value, text);
    return icuUtf8(text);
}

} // namespace

// Counts in steps of 1000. In an English locale 999 gives "999 bytes", 1500 gives "2 KB", 1250000
// gives "1.3 MB" and -1 gives "-1 byte".
std::string ShellFormatters::byteCount(std::int64_t bytes)
{
    if (bytes == 0) {
        return "Zero KB";
    }
    // Converted to double before the sign is dropped, since the smallest 64-bit value has no
    // positive counterpart.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const std::string sign = bytes < 0 ? "-" : "";
    if (magnitude < 1000) {
        return sign + decimal(magnitude, 0) + (magnitude == 1 ? " byte" : " bytes");
    }
    struct Unit {
        const char* name;
        int fractionDigits;
    };
    constexpr std::array<Unit, 6> units{
        Unit{"KB", 0}, Unit{"MB", 1}, Unit{"GB", 2}, Unit{"TB", 2}, Unit{"PB", 2}, Unit{"EB", 2}};
    std::size_t index = 0;
    double scaled = magnitude / 1000;
    // A value that rounds up to 1000 of a unit is written in the next one.
    while (index + 1 < units.size()) {
        // Rounds as decimal() will. For 999500 bytes, 999.5 KB rounds to 1000, so the loop moves
        // on to 0.9995 MB and "1 MB" is written; 999499 bytes stay at "999 KB".
        const double step = std::pow(10.0, units[index].fractionDigits);
        if (std::floor(scaled * step + 0.5) / step < 1000) {
            break;
        }
        scaled /= 1000;
        ++index;
    }
    return sign + decimal(scaled, units[index].fractionDigits) + " " + units[index].name;
}

std::string ShellFormatters::percent(double fraction)
{
    auto& shared = percentFormat();
    std::lock_guard guard(shared.lock);
    // Infinity and NaN give an empty text, as does a missing format.
    if (!shared.format || !std::isfinite(fraction)) {
        return {};
    }
    icu::UnicodeString text;
    shared.format->format(fraction, text);
    return icuUtf8(text);
}

} // namespace korvana::app
