#pragma once

#include <KorvanaCommon/PlainDescription.h>

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace korvana::common {

/// Describes an optional value for a log line: the plain description of the
/// wrapped value when there is one, otherwise the fallback text.
///
/// `fallback` is either a callable returning the text, called only when the
/// optional is empty (so an expensive fallback costs nothing when a value is
/// present), or a text used as it is.
template <PlainDescribable T, class F>
    requires std::convertible_to<std::invoke_result_t<F>, std::string> || std::convertible_to<F, std::string>
std::string describeOr(const std::optional<T>& optional, F&& fallback)
{
    if (optional.has_value()) {
        return plainDescription(*optional);
    }
    if constexpr (std::is_invocable_v<F>) {
        return std::string(std::invoke(std::forward<F>(fallback)));
    } else {
        return std::string(std::forward<F>(fallback));
    }
}

} // namespace korvana::common
