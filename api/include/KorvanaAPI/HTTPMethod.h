#pragma once

#include <optional>
#include <string_view>

namespace korvana::api {

/// The HTTP methods a request can use; compared by their upper-case names.
enum class HTTPMethod { OPTIONS, GET, HEAD, POST, PUT, PATCH, DELETE, TRACE, CONNECT };

/// The upper-case name ("GET", "PATCH", ...).
std::string_view httpMethodName(HTTPMethod method) noexcept;
/// The method of an upper-case name; none for any other text.
std::optional<HTTPMethod> httpMethodNamed(std::string_view name) noexcept;

} // namespace korvana::api
