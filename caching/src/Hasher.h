#pragma once

#include <KorvanaCaching/CachingTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::caching::detail {

/// Feeds values into one hash, in the order they are given. Optionals feed a
/// presence marker first, so an absent value and a present default value
/// hash apart; byte buffers and texts feed their length and content.
class Hasher {
public:
    void combine(std::size_t value) noexcept
    {
        // The 64-bit mixing step of boost::hash_combine.
        state_ ^= value + 0x9e3779b97f4a7c15ULL + (state_ << 12) + (state_ >> 4);
    }

    void add(std::int64_t value) noexcept { combine(std::hash<std::int64_t>{}(value)); }
    void add(bool value) noexcept { combine(value ? 1U : 2U); }
    void add(double value) noexcept
    {
        // 0.0 and -0.0 compare equal, so they must hash equally.
        combine(value == 0.0 ? 0U : std::hash<double>{}(value));
    }
    void add(const std::string& value) noexcept { combine(std::hash<std::string_view>{}(value)); }
    void add(Date value) noexcept { add(static_cast<std::int64_t>(value.time_since_epoch().count())); }
    void add(const Data& value) noexcept
    {
        combine(value.size());
        std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
        combine(std::hash<std::string_view>{}(bytes));
    }
    template <class Hashable>
        requires requires(const Hashable& h) { h.hashValue(); }
    void add(const Hashable& value) noexcept
    {
        combine(value.hashValue());
    }
    template <class T>
    void add(const std::optional<T>& value) noexcept
    {
        if (value) {
            combine(1U);
            add(*value);
        } else {
            combine(0U);
        }
    }

    std::size_t value() const noexcept { return state_; }

private:
    std::size_t state_ = 0;
};

} // namespace korvana::caching::detail
