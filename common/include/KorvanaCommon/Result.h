#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvana::common {

/// The two-case result every completion takes: a success value or a failure.
template <class T, class E>
using Result = std::expected<T, E>;

/// The success value of a result, or nothing when it is a failure.
template <class T, class E>
    requires(!std::is_void_v<T>)
std::optional<T> resultValue(const std::expected<T, E>& result)
{
    if (result.has_value()) {
        return *result;
    }
    return std::nullopt;
}

template <class T, class E>
    requires(!std::is_void_v<T>)
std::optional<T> resultValue(std::expected<T, E>&& result)
{
    if (result.has_value()) {
        return std::move(*result);
    }
    return std::nullopt;
}

/// The failure of a result, or nothing when it is a success.
template <class T, class E>
std::optional<E> resultError(const std::expected<T, E>& result)
{
    if (result.has_value()) {
        return std::nullopt;
    }
    return result.error();
}

template <class T, class E>
std::optional<E> resultError(std::expected<T, E>&& result)
{
    if (result.has_value()) {
        return std::nullopt;
    }
    return std::move(result).error();
}

} // namespace korvana::common
