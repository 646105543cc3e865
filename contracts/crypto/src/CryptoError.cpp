/*
 * Turns a crypto error into readable text and gives back the exception it may wrap. An error pairs
 * a kind with a payload held in a variant: description() prints the kind's name, then visits the
 * payload to decide what follows in parentheses. That choice rests on the payload's type alone,
 * not on the kind.
 */
#include <KorvanaCrypto/CryptoError.h>

#include <fmt/format.h>

namespace korvana::crypto {
namespace {

/// The text of a wrapped error: what() of a standard exception, a placeholder
/// for anything else.
std::string describe(const std::exception_ptr& error)
{
    // std::rethrow_exception must not be given a null pointer, so an empty one is answered before
    // the try block.
    if (!error) {
        return "nil";
    }
    // An exception_ptr gives no direct access to its object; rethrowing and catching it is how
    // what() is reached. The text is copied into the returned string before the handler ends.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

/// A file URL as it is written: "file://" and the path for an absolute path.
std::string urlText(const std::filesystem::path& url)
{
    return url.is_absolute() ? "file://" + url.string() : url.string();
}

} // namespace

std::string_view toString(CryptoError::Kind kind) noexcept
{
    switch (kind) {
    case CryptoError::Kind::kvcrypt: return "kvcrypt";
    case CryptoError::Kind::fileNotFound: return "fileNotFound";
    case CryptoError::Kind::itemExistsAlready: return "itemExistsAlready";
    case CryptoError::Kind::invalidFilePath: return "invalidFilePath";
    case CryptoError::Kind::writeFailed: return "writeFailed";
    case CryptoError::Kind::undefinedError: return "undefinedError";
    case CryptoError::Kind::unwrapping: return "unwrapping";
    case CryptoError::Kind::conversion: return "conversion";
    case CryptoError::Kind::unsupportedOS: return "unsupportedOS";
    }
    return {};
}

std::exception_ptr CryptoError::underlyingError() const noexcept
{
    // Null has two sources: a payload of another type, or an exception_ptr payload that is itself
    // empty.
    if (const auto* error = std::get_if<std::exception_ptr>(&payload_)) {
        return *error;
    }
    return nullptr;
}

std::string CryptoError::description() const
{
    const auto name = toString(kind_);
    return std::visit(
        [&](const auto& value) -> std::string {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::monostate>) {
                return std::string(name);
            } else if constexpr (std::is_same_v<Value, KvCryptLibError>) {
                return fmt::format("{}({})", name, toString(value));
            } else if constexpr (std::is_same_v<Value, std::string>) {
                return fmt::format("{}(\"{}\")", name, value);
            } else if constexpr (std::is_same_v<Value, std::filesystem::path>) {
                return fmt::format("{}({})", name, urlText(value));
            } else {
                // Only a payload that describe() accepts compiles here, so a new alternative of
                // the variant generally needs its own branch above.
                return fmt::format("{}({})", name, describe(value));
            }
        },
        payload_);
}

} // namespace korvana::crypto
