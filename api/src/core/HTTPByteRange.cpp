/*
 * Builds the Range header from a half-open range, while HTTP counts the last byte in: 0 to 500
 * becomes "bytes=0-499". A negative start or an empty range gives no header.
 */
#include <KorvanaAPI/HTTPByteRange.h>

namespace korvana::api {

std::optional<std::string> byteRangeHeaderValue(std::int64_t lowerBound, std::int64_t upperBound)
{
    if (lowerBound < 0 || upperBound <= lowerBound) {
        return std::nullopt;
    }
    return "bytes=" + std::to_string(lowerBound) + "-" + std::to_string(upperBound - 1);
}

std::optional<HeaderFields> byteRangeHeaderFields(std::int64_t lowerBound, std::int64_t upperBound)
{
    auto value = byteRangeHeaderValue(lowerBound, upperBound);
    if (!value) {
        return std::nullopt;
    }
    return HeaderFields{{"Range", std::move(*value)}};
}

} // namespace korvana::api
