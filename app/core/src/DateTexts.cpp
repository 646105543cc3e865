/*
 * Formats dates and percentages with ICU and works out when a daily time comes round next. Each
 * call builds its own ICU formatter or calendar from the stored locale and time zone names, so no
 * ICU object is kept between calls. Dates pass through UDate, ICU's count of milliseconds since
 * 1970 held in a double. ICU failures come back as a dash or an empty optional, not as exceptions.
 */
#include "DateTexts.h"
#include "IcuText.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace korvana::app {

namespace {

icu::Locale localeOf(const std::string& name)
{
    return name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
}

std::unique_ptr<icu::TimeZone> timeZoneOf(const std::string& name)
{
    if (name.empty()) {
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
}

// The double keeps the part below a millisecond: 1.5 ms after the epoch becomes 1.5, not 1.
UDate toUDate(common::Date date)
{
    return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

// One millisecond is 1e6 nanoseconds, so 1.5 becomes 1500000. Rounding absorbs the double's small
// errors, and the 64-bit count covers about 292 years either side of 1970.
common::Date fromUDate(UDate milliseconds)
{
    return common::Date(std::chrono::duration_cast<common::Date::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(milliseconds * 1e6)))));
}

std::string dateText(common::Date date, icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle,
                     const std::string& localeName, const std::string& timeZone)
{
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, localeOf(localeName)));
    if (!format) {
        return "-";
    }
    // The format takes ownership of the zone, hence the release.
    format->adoptTimeZone(timeZoneOf(timeZone).release());
    icu::UnicodeString text;
    format->format(toUDate(date), text);
    return icuUtf8(text);
}

} // namespace

DateTexts::DateTexts(std::string localeName, std::string timeZone)
    : localeName_(std::move(localeName))
    , timeZone_(std::move(timeZone))
{
}

std::string DateTexts::longDateText(common::Date date) const
{
    return dateText(date, icu::DateFormat::kLong, icu::DateFormat::kShort, localeName_, timeZone_);
}

std::string DateTexts::mediumDateText(common::Date date) const
{
    return dateText(date, icu::DateFormat::kMedium, icu::DateFormat::kMedium, localeName_, timeZone_);
}

std::optional<std::string> DateTexts::percentText(double fraction) const
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(localeOf(localeName_), status));
    // Infinity and NaN are refused here because ICU would format them as symbols rather than fail.
    if (U_FAILURE(status) || !format || !std::isfinite(fraction)) {
        return std::nullopt;
    }
    format->setMaximumFractionDigits(0);
    icu::UnicodeString text;
    format->format(fraction, text);
    return icuUtf8(text);
}

// Takes the time of day from one moment and the calendar day from the other, both read in the
// stored zone. With a date at 05:30 and now at 06:00 on the 16th, 05:30 on the 16th has passed and
// the result is 05:30 on the 17th.
std::optional<common::Date> DateTexts::nextDailyOccurrence(common::Date date, common::Date now) const
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(timeZoneOf(timeZone_).release(), localeOf(localeName_), status));
    if (U_FAILURE(status) || !calendar) {
        return std::nullopt;
    }
    // ICU calls do nothing once status holds a failure, so the single check at the end covers this
    // whole chain.
    calendar->setTime(toUDate(date), status);
    const int32_t hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    const int32_t minute = calendar->get(UCAL_MINUTE, status);
    const int32_t second = calendar->get(UCAL_SECOND, status);
    calendar->setTime(toUDate(now), status);
    calendar->set(UCAL_HOUR_OF_DAY, hour);
    calendar->set(UCAL_MINUTE, minute);
    calendar->set(UCAL_SECOND, second);
    calendar->set(UCAL_MILLISECOND, 0);
    UDate next = calendar->getTime(status);
    // The comparison is strict, so a moment equal to now is returned as it is.
    if (U_SUCCESS(status) && next < toUDate(now)) {
        // Adding a calendar day rather than 24 hours keeps the same clock time across a daylight
        // saving change.
        calendar->add(UCAL_DATE, 1, status);
        next = calendar->getTime(status);
    }
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return fromUDate(next);
}

} // namespace korvana::app
