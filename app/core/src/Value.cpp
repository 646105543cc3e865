/*
 * Reads a stored flag, whole number or real as either number type, and gives none for other
 * contents.
 */
#include <KorvanaAppCore/Value.h>

#include <cmath>
#include <limits>

namespace korvana::app {

std::optional<std::int64_t> Value::integerValue() const noexcept
{
    if (const auto* flag = get<bool>()) {
        return *flag ? 1 : 0;
    }
    if (const auto* number = get<std::int64_t>()) {
        return *number;
    }
    if (const auto* real = get<double>()) {
        if (std::isnan(*real)) {
            return 0;
        }
        // Lies a little below 2^63, about 9.223e18, so the cast further down stays in range.
        // Larger values and infinity become the nearest end of the range; others lose their
        // fraction, as 2.9 gives 2.
        constexpr double limit = 9.2e18;
        if (*real >= limit) {
            return std::numeric_limits<std::int64_t>::max();
        }
        if (*real <= -limit) {
            return std::numeric_limits<std::int64_t>::min();
        }
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

std::optional<double> Value::doubleValue() const noexcept
{
    if (const auto* flag = get<bool>()) {
        return *flag ? 1.0 : 0.0;
    }
    if (const auto* number = get<std::int64_t>()) {
        return static_cast<double>(*number);
    }
    if (const auto* real = get<double>()) {
        return *real;
    }
    return std::nullopt;
}

bool operator==(const Value& a, const Value& b)
{
    return a.storage_ == b.storage_;
}

} // namespace korvana::app
