#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <optional>
#include <string>

namespace korvana::sync::detail {

/// The identifier's text, if there is an identifier (for descriptions).
inline std::optional<std::string> identifierText(const std::optional<ItemIdentifier>& identifier)
{
    return identifier ? std::optional<std::string>(identifier->string()) : std::nullopt;
}

} // namespace korvana::sync::detail
