#pragma once

#include <KorvanaCommon/Date.h>

#include <optional>
#include <string>

namespace korvana::app {

/// Date texts and the daily backup time, in one locale and time zone (empty
/// names: the user's). Backed by ICU.
class DateTexts {
public:
    DateTexts(std::string localeName, std::string timeZone);

    /// Long date, short time ("December 16, 2026 at 5:30 AM").
    std::string longDateText(common::Date date) const;
    /// Medium date, medium time.
    std::string mediumDateText(common::Date date) const;
    /// The completed share as a whole percentage ("42%"); none when ICU
    /// cannot write it.
    std::optional<std::string> percentText(double fraction) const;

    /// Today at the date's hour, minute and second, or tomorrow when that
    /// moment is before `now`; none when the calendar cannot form it.
    std::optional<common::Date> nextDailyOccurrence(common::Date date, common::Date now) const;

private:
    std::string localeName_;
    std::string timeZone_;
};

} // namespace korvana::app
