/*
 * Maps the integer result codes of the C encryption library to enum cases and their names.
 * kvCryptLibErrorCase() does the mapping silently, and makeKvCryptLibError() builds on it, adding
 * a log line for each non-zero code. An empty optional therefore means either success or an
 * unknown code; a caller that must tell them apart has to look at the code itself.
 */
#include <KorvanaCrypto/KvCryptLibError.h>

#include <KorvanaCrypto/CryptoLog.h>

#include <fmt/format.h>

#include <string>

namespace korvana::crypto {

std::string_view toString(KvCryptLibError error) noexcept
{
    switch (error) {
    case KvCryptLibError::mallocFailure: return "mallocFailure";
    case KvCryptLibError::passedNullParam: return "passedNullParam";
    case KvCryptLibError::invalidParam: return "invalidParam";
    case KvCryptLibError::bufferSize: return "bufferSize";
    case KvCryptLibError::opensslError: return "opensslError";
    case KvCryptLibError::badEncoding: return "badEncoding";
    case KvCryptLibError::badKeyFileFormat: return "badKeyFileFormat";
    case KvCryptLibError::badKeyFileDecrypt: return "badKeyFileDecrypt";
    case KvCryptLibError::pubkeyNoDecryption: return "pubkeyNoDecryption";
    case KvCryptLibError::scryptError: return "scryptError";
    case KvCryptLibError::nameLenExceeded: return "nameLenExceeded";
    case KvCryptLibError::invalidFileSize: return "invalidFileSize";
    case KvCryptLibError::dataAlignment: return "dataAlignment";
    case KvCryptLibError::badDataBlock: return "badDataBlock";
    case KvCryptLibError::invalidPlainName: return "invalidPlainName";
    case KvCryptLibError::invalidRandName: return "invalidRandName";
    case KvCryptLibError::overflowExpected: return "overflowExpected";
    }
    // Reached only by a value cast from an integer without a case; the name is then empty.
    return {};
}

std::optional<KvCryptLibError> kvCryptLibErrorCase(std::int32_t result) noexcept
{
    // The cast is sound because each integer from -1001 down to -1016 has a case, with -1100
    // standing alone: -1016 gives invalidRandName, -1017 gives none. A case added outside these
    // values must be admitted here too.
    if ((result <= -1001 && result >= -1016) || result == -1100) {
        return static_cast<KvCryptLibError>(result);
    }
    return std::nullopt;
}

std::optional<KvCryptLibError> makeKvCryptLibError(std::int32_t result, std::optional<std::string_view> context,
                                                   std::source_location where)
{
    // Success leaves before the channel is fetched, so it logs nothing.
    if (result == 0) {
        return std::nullopt;
    }
    auto& channel = Log::Channel::Crypto::errors();
    const auto error = kvCryptLibErrorCase(result);
    if (!error) {
        channel.error(fmt::format("unexpected result code: {}", result), where);
        return std::nullopt;
    }
    // Copied into a string because the context may be appended: badDataBlock with context "header"
    // logs "badDataBlock - context: header". An empty but present context still adds the
    // separator.
    std::string message(toString(*error));
    if (context) {
        message += " - context: ";
        message += *context;
    }
    channel.error(message, where);
    return error;
}

} // namespace korvana::crypto
