#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

namespace korvana::crypto {

/// One case per failure code of the C encryption library; the value of each
/// case is its code. The code 0 means success and has no case.
enum class KvCryptLibError : std::int32_t {
    mallocFailure = -1001,
    passedNullParam = -1002,
    invalidParam = -1003,
    bufferSize = -1004,
    opensslError = -1005,
    badEncoding = -1006,
    badKeyFileFormat = -1007,
    badKeyFileDecrypt = -1008,
    pubkeyNoDecryption = -1009,
    scryptError = -1010,
    nameLenExceeded = -1011,
    invalidFileSize = -1012,
    dataAlignment = -1013,
    badDataBlock = -1014,
    invalidPlainName = -1015,
    invalidRandName = -1016,
    overflowExpected = -1100,
};

/// The name of the case, e.g. "mallocFailure".
std::string_view toString(KvCryptLibError error) noexcept;

/// The case of a result code of the C encryption library, without logging;
/// none for 0 and for codes without a case.
std::optional<KvCryptLibError> kvCryptLibErrorCase(std::int32_t result) noexcept;

/// Turns a result code of the C encryption library into its case.
///
/// 0 (success) gives none. A code with a case gives that case and logs the
/// case's name, followed by " - context: " and `context` when one is given, at
/// error level on `Log::Channel::Crypto::errors()`. Any other code logs
/// "unexpected result code: " followed by the code on the same channel and gives
/// none. The log line carries the call site `where`.
std::optional<KvCryptLibError> makeKvCryptLibError(std::int32_t result,
                                                   std::optional<std::string_view> context = std::nullopt,
                                                   std::source_location where = std::source_location::current());

} // namespace korvana::crypto
