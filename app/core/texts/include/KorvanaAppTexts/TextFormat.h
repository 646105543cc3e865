#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::app {

/// One argument of a text used as a format: a text or a whole number.
using FormatArgument = std::variant<std::string, std::int64_t>;

/// Fills a text of the table that carries placeholders. Understood:
/// "%@" (a text), "%lld", "%ld", "%d" and "%i" (a number), each taking the next
/// argument, the positional forms "%1$@", "%2$lld" ... taking the numbered one,
/// and "%%" for a percent sign. A number given for "%@" is written in decimal,
/// a text given for a number placeholder is written as it is.
///
/// The texts come from a table a translator or deployment wrote, so a format
/// that asks for more arguments than it is given leaves those placeholders
/// empty and logs one line; an unknown directive is copied as it stands.
std::string formatText(std::string_view format, std::span<const FormatArgument> arguments);
std::string formatText(std::string_view format, std::initializer_list<FormatArgument> arguments);

} // namespace korvana::app
