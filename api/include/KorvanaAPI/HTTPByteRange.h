#pragma once

#include <KorvanaAPI/KorvanaRequestData.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvana::api {

/// Byte ranges cross the REST layer in one form: callers give a half-open
/// range [lowerBound, upperBound) (the engine's form everywhere), and the
/// request names its last byte, as HTTP does: "bytes=<lowerBound>-<upperBound - 1>".
/// None for an empty or reversed range or a negative lower bound: there is
/// nothing to ask the server for.
std::optional<std::string> byteRangeHeaderValue(std::int64_t lowerBound, std::int64_t upperBound);

/// The header fields of such a range ("Range" and its value), or none as above.
std::optional<HeaderFields> byteRangeHeaderFields(std::int64_t lowerBound, std::int64_t upperBound);

} // namespace korvana::api
