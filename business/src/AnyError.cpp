/*
 * Gives the different error types of the business layer one common holder, which can be asked for
 * its original type, described as text or flattened to a domain and a code. Upload errors are
 * built here too and may in turn hold such an error, so descriptions can nest. Errors held through
 * pointers are immutable and shared between copies.
 */
#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessError.h>

#include <utility>

namespace korvana::business {

// Domain "D" with code 5 gives "D error 5", and with the message "m" it gives "D error 5: m".
std::string PlatformError::description() const
{
    std::string result = domain + " error " + std::to_string(code);
    if (!message.empty()) {
        result += ": " + message;
    }
    return result;
}

std::string FileSystemFailure::description() const
{
    return message.empty() ? code.message() : message + " (" + code.message() + ")";
}

// The business error is copied once to the heap, and copies of this AnyError then share it.
AnyError::AnyError(const BusinessError& error) : value_(std::make_shared<const BusinessError>(error)) {}
AnyError::AnyError(api::APIError error) : value_(std::move(error)) {}
AnyError::AnyError(UploadError error) : value_(std::move(error)) {}
AnyError::AnyError(FileSystemFailure error) : value_(std::move(error)) {}
AnyError::AnyError(PlatformError error) : value_(std::move(error)) {}
AnyError::AnyError(backup::KvBackupError error) : value_(std::move(error)) {}

// The pointer stays valid only while some AnyError sharing this value is alive.
const BusinessError* AnyError::businessError() const noexcept
{
    const auto* held = std::get_if<std::shared_ptr<const BusinessError>>(&value_);
    return held ? held->get() : nullptr;
}

PlatformError AnyError::asPlatformError() const
{
    // A held platform error is returned whole. The conversions below keep only a domain, a code
    // and a text.
    if (const PlatformError* platform = platformError()) {
        return *platform;
    }
    // An API error without an underlying error falls through to the last line and ends up with
    // code 0.
    if (const api::APIError* api = apiError(); api && api->underlyingError()) {
        const auto& underlying = *api->underlyingError();
        return PlatformError{underlying.domain, underlying.code, {}, underlying.message};
    }
    if (const FileSystemFailure* failure = fileSystemFailure()) {
        return PlatformError{failure->code.category().name(), failure->code.value(), {}, failure->description()};
    }
    // Code 0 carries no meaning here; the description is all that tells these errors apart.
    return PlatformError{"KorvanaBusiness", 0, {}, description()};
}

std::string AnyError::description() const
{
    return std::visit(
        [](const auto& error) -> std::string {
            using T = std::decay_t<decltype(error)>;
            if constexpr (std::is_same_v<T, std::shared_ptr<const BusinessError>>) {
                return error->description();
            } else {
                return error.description();
            }
        },
        value_);
}

std::string UploadError::description() const
{
    std::string result = caseName(kind_);
    // The text wins over the inner error: unexpectedSituation with the text "x" gives
    // "unexpectedSituation(x)". With neither, the bare case name remains.
    if (!text_.empty()) {
        result += "(" + text_ + ")";
    } else if (inner_) {
        result += "(" + inner_->description() + ")";
    }
    return result;
}

UploadError UploadError::unexpectedSituation(std::string text)
{
    UploadError result(Kind::unexpectedSituation);
    result.text_ = std::move(text);
    return result;
}

UploadError UploadError::error(std::optional<AnyError> inner)
{
    UploadError result(Kind::error);
    // Without an inner error inner_ stays null, so readers have to test it even for the kind
    // `error`.
    if (inner) {
        result.inner_ = std::make_shared<const AnyError>(std::move(*inner));
    }
    return result;
}

const char* UploadError::caseName(Kind kind) noexcept
{
    switch (kind) {
    case Kind::unexpectedSituation: return "unexpectedSituation";
    case Kind::error: return "error";
    case Kind::alreadyAdded: return "alreadyAdded";
    case Kind::notFound: return "notFound";
    case Kind::fileTooLarge: return "fileTooLarge";
    case Kind::invalidStatus: return "invalidStatus";
    case Kind::insufficientStorage: return "insufficientStorage";
    }
    return "unknown";
}

std::optional<FormatError> formatErrorFromRawValue(int rawValue) noexcept
{
    // The range runs from 0 to missingJSONValue inclusive. An enumerator placed after that one
    // would be refused here until the bound is moved.
    if (rawValue < 0 || rawValue > static_cast<int>(FormatError::missingJSONValue)) {
        return std::nullopt;
    }
    return static_cast<FormatError>(rawValue);
}

} // namespace korvana::business
