/*
 * Supplies two fixed far-off dates, built from whole-second offsets, and turns a date back into
 * whole seconds since 1970.
 */
#include <KorvanaCommon/Date.h>

namespace korvana::common {

namespace {
// 1900-01-01 and 2190-01-01, 00:00:00 UTC, in seconds since 1970.
constexpr std::chrono::seconds distantPastSinceEpoch{-2'208'988'800};
constexpr std::chrono::seconds distantFutureSinceEpoch{6'942'585'600};

// Compared as floating-point seconds, because converting the difference to an integer tick type
// could itself overflow.
static_assert(std::chrono::duration_cast<std::chrono::duration<double>>(
                  distantFutureSinceEpoch - distantPastSinceEpoch)
                  < std::chrono::duration<double>(Date::duration::max()),
    "distantFuture() - distantPast() must fit a Date duration");
} // namespace

Date distantPast()
{
    return Date(std::chrono::duration_cast<Date::duration>(distantPastSinceEpoch));
}

Date distantFuture()
{
    return Date(std::chrono::duration_cast<Date::duration>(distantFutureSinceEpoch));
}

// Half a second before 1970 gives 0, and -1.5 s gives -1.
std::int64_t secondsSince1970(Date date)
{
    // duration_cast truncates toward zero, unlike floor().
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

} // namespace korvana::common
