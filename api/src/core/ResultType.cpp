/*
 * Maps result types and HTTP methods to their names and back, relying on enumerator order matching
 * variant and table order.
 */
#include <KorvanaAPI/HTTPMethod.h>
#include <KorvanaAPI/ResultType.h>

#include <array>

namespace korvana::api {

std::string_view resultTypeName(ResultType type) noexcept
{
    switch (type) {
    case ResultType::none: return "()";
    case ResultType::bytes: return "Data";
    case ResultType::object: return "[String: Any]";
    case ResultType::objectList: return "[[String: Any]]";
    case ResultType::fileURL: return "URL";
    }
    return "?";
}

ResultType resultTypeOfValue(const ResultValue& value) noexcept
{
    // The variant's alternatives must stand in the order of the enumerators, or the cast names the
    // wrong type.
    return static_cast<ResultType>(value.index());
}

namespace {
// Indexed by the enumerator's value in both directions, so a new method needs its name at the same
// position.
constexpr std::array<std::string_view, 9> methodNames{"OPTIONS", "GET",    "HEAD",  "POST",   "PUT",
                                                      "PATCH",   "DELETE", "TRACE", "CONNECT"};
}

std::string_view httpMethodName(HTTPMethod method) noexcept
{
    return methodNames[static_cast<std::size_t>(method)];
}

// The match is exact: "get" gives nothing.
std::optional<HTTPMethod> httpMethodNamed(std::string_view name) noexcept
{
    for (std::size_t i = 0; i < methodNames.size(); ++i) {
        if (methodNames[i] == name) {
            return static_cast<HTTPMethod>(i);
        }
    }
    return std::nullopt;
}

} // namespace korvana::api
