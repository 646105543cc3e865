#pragma once

#include <chrono>
#include <cstdint>

namespace korvana::common {

/// A point in time with nanosecond precision, as file systems on Linux keep
/// modification times. It covers 1677-09-21 to 2262-04-11 (64-bit nanoseconds
/// around 1970).
using Date = std::chrono::system_clock::time_point;

/// A date earlier than any real file or event date: 1900-01-01 00:00:00 UTC.
///
/// With 64-bit nanoseconds a date as far back as year 1 cannot be held, and
/// even the earliest representable one cannot be subtracted from today
/// without overflow. distantPast() and distantFuture() are chosen less than
/// 292 years apart, so the difference of any two dates between them (now
/// included) fits the nanosecond representation.
Date distantPast();

/// A date later than any real file or event date: 2190-01-01 00:00:00 UTC.
/// See distantPast() for why it is not further away.
Date distantFuture();

/// The date's whole seconds since 1970-01-01 00:00:00 UTC, truncated toward
/// zero (1.9 s gives 1, -1.9 s gives -1).
std::int64_t secondsSince1970(Date date);

} // namespace korvana::common
