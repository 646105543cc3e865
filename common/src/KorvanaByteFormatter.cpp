#include <KorvanaCommon/KorvanaByteFormatter.h>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace korvana::common {

namespace {

constexpr std::array<std::string_view, 9> units{"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

// ln(1024)
constexpr double lnOf1024 = 6.931471805599453;

using Formatter = icu::number::LocalizedNumberFormatter;

// The locale numbers are written in, chosen as the C library chooses the
// numeric category: LC_ALL overrides LC_NUMERIC, which overrides LANG. ICU's
// own default looks at the message category instead, which is the wrong one
// for a decimal separator.
icu::Locale userNumericLocale()
{
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            const std::string_view name(value);
            if (name == "C" || name == "POSIX" || name.starts_with("C.")) {
                return icu::Locale("en_US_POSIX");
            }
            return icu::Locale::createCanonical(value);
        }
    }
    return icu::Locale::getDefault();
}

Formatter makeFormatter(const icu::Locale& locale)
{
    return icu::number::NumberFormatter::withLocale(locale)
        .grouping(UNUM_GROUPING_OFF)
        .precision(icu::number::Precision::minMaxFraction(0, 1));
}

// One formatter per locale, made on first use and kept for the process; the
// map is guarded.
const Formatter& formatterFor(const std::optional<std::string>& localeName)
{
    if (!localeName) {
        static const Formatter defaultFormatter = makeFormatter(userNumericLocale());
        return defaultFormatter;
    }
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Formatter>, std::less<>> formatters;
    const std::lock_guard lock(mutex);
    auto found = formatters.find(*localeName);
    if (found == formatters.end()) {
        found = formatters
                    .emplace(*localeName,
                        std::make_unique<Formatter>(makeFormatter(icu::Locale(localeName->c_str()))))
                    .first;
    }
    return *found->second;
}

// The plain decimal text of a value, used only when ICU gives no text:
// the shortest form with at least one fraction digit ("1024.0", "1.5").
std::string plainText(double value)
{
    std::array<char, 64> buffer{};
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buffer.data(), buffer.size(), "%.*f", digits, value);
        if (std::strtod(buffer.data(), nullptr) == value) {
            break;
        }
    }
    return buffer.data();
}

std::string valueText(double value, const Formatter& formatter)
{
    // ICU counts the calls of a formatter and compiles it in place after a
    // few of them, synchronising through its own atomics, which the thread
    // sanitizer cannot see into. Formatting is rare (quota figures), so the
    // calls are simply serialised.
    static std::mutex formatMutex;
    const std::lock_guard lock(formatMutex);
    UErrorCode status = U_ZERO_ERROR;
    const icu::number::FormattedNumber formatted = formatter.formatDouble(value, status);
    if (U_SUCCESS(status)) {
        std::string text;
        formatted.toString(status).toUTF8String(text);
        if (U_SUCCESS(status) && !text.empty()) {
            return text;
        }
    }
    return plainText(value);
}

} // namespace

KorvanaByteFormatter::KorvanaByteFormatter(Options options, std::optional<std::string> localeName)
    : options_(options)
    , localeName_(std::move(localeName))
{
}

std::string KorvanaByteFormatter::string(std::int64_t fromByteCount) const
{
    const double count = static_cast<double>(fromByteCount);
    const double m = fromByteCount > 8 ? count : 8.0;
    const auto e = static_cast<std::size_t>(std::floor(std::log(m) / lnOf1024));
    const std::string_view unit = units.at(e);

    if (options_ == Options::unitOnly) {
        return std::string(unit);
    }

    std::string value;
    if (e == 0) {
        value = std::to_string(fromByteCount);
    } else {
        const double scaled = count / std::pow(1024.0, static_cast<double>(e));
        // std::round rounds halves away from zero.
        const double rounded = std::round(scaled * 10.0) / 10.0;
        value = valueText(rounded, formatterFor(localeName_));
    }

    switch (options_) {
    case Options::valueAndUnit:
        return value + " " + std::string(unit);
    case Options::valueAndUnitWithoutSpaceSeparator:
        return value + std::string(unit);
    case Options::valueOnly:
    case Options::unitOnly:
        break;
    }
    return value;
}

std::optional<std::string> KorvanaByteFormatter::string(const std::any& value) const
{
    if (const auto* v = std::any_cast<long>(&value)) {
        return string(static_cast<std::int64_t>(*v));
    }
    if (const auto* v = std::any_cast<long long>(&value)) {
        return string(static_cast<std::int64_t>(*v));
    }
    if (const auto* v = std::any_cast<int>(&value)) {
        return string(static_cast<std::int64_t>(*v));
    }
    if (const auto* v = std::any_cast<double>(&value)) {
        // -2^63 is representable; 2^63 is the first value past the range.
        constexpr double limit = 9223372036854775808.0;
        if (!std::isfinite(*v) || *v >= limit || *v < -limit) {
            return std::nullopt;
        }
        return string(static_cast<std::int64_t>(*v));
    }
    return std::nullopt;
}

} // namespace korvana::common
