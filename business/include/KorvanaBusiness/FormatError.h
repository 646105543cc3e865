#pragma once

#include <optional>

namespace korvana::business {

/// What was malformed when the business layer reports `formatError`.
enum class FormatError {
    decodedUploadItemsMissing = 0,
    invalidBasicItemName = 1,
    tooLongBasicItemName = 2,
    failedConvertingErrorToBusinessError = 3,
    fromStatusCode = 4,
    missingJSONValue = 5,
};

/// The format error with that raw value; none outside 0...5.
std::optional<FormatError> formatErrorFromRawValue(int rawValue) noexcept;

} // namespace korvana::business
