#pragma once

#include <KorvanaCrypto/KvCryptLibError.h>

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace korvana::crypto {

/// The error of the crypto contract. Failures of the C encryption library are
/// wrapped unchanged as `kvcrypt`, any other error as `undefinedError`.
class CryptoError {
public:
    /// The cases, in this order.
    enum class Kind {
        kvcrypt,           ///< payload: KvCryptLibError; a failure the C encryption library reported
        fileNotFound,      ///< payload: a path (text); a file that should exist does not
        itemExistsAlready, ///< payload: a file URL; the target item exists already
        invalidFilePath,   ///< payload: a path (text); a path that cannot be used
        writeFailed,       ///< payload: a file URL; writing the file failed
        undefinedError,    ///< payload: any error, wrapped unchanged
        unwrapping,        ///< an expected value is missing, or an object handed in is not of the implementation's own type
        conversion,        ///< a conversion between representations failed
        unsupportedOS,     ///< the running system lacks a needed facility
    };

    /// The payload of each case: nothing, the library error, a path text, a
    /// file URL (a path) or the wrapped error.
    using Payload = std::variant<std::monostate, KvCryptLibError, std::string, std::filesystem::path, std::exception_ptr>;

    static CryptoError kvcrypt(KvCryptLibError error) { return CryptoError(Kind::kvcrypt, error); }
    static CryptoError fileNotFound(std::string path) { return CryptoError(Kind::fileNotFound, std::move(path)); }
    static CryptoError itemExistsAlready(std::filesystem::path url)
    {
        return CryptoError(Kind::itemExistsAlready, std::move(url));
    }
    static CryptoError invalidFilePath(std::string path) { return CryptoError(Kind::invalidFilePath, std::move(path)); }
    static CryptoError writeFailed(std::filesystem::path url) { return CryptoError(Kind::writeFailed, std::move(url)); }
    /// Wraps `error` unchanged. A null pointer is kept as it is.
    static CryptoError undefinedError(std::exception_ptr error) { return CryptoError(Kind::undefinedError, std::move(error)); }
    static CryptoError unwrapping() { return CryptoError(Kind::unwrapping, std::monostate{}); }
    static CryptoError conversion() { return CryptoError(Kind::conversion, std::monostate{}); }
    static CryptoError unsupportedOS() { return CryptoError(Kind::unsupportedOS, std::monostate{}); }

    Kind kind() const noexcept { return kind_; }
    const Payload& payload() const noexcept { return payload_; }

    /// The library error of `kvcrypt`; null for the other cases.
    const KvCryptLibError* kvCryptLibError() const noexcept { return std::get_if<KvCryptLibError>(&payload_); }
    /// The path text of `fileNotFound` and `invalidFilePath`; null otherwise.
    const std::string* pathText() const noexcept { return std::get_if<std::string>(&payload_); }
    /// The file URL of `itemExistsAlready` and `writeFailed`; null otherwise.
    const std::filesystem::path* url() const noexcept { return std::get_if<std::filesystem::path>(&payload_); }
    /// The wrapped error of `undefinedError`; null otherwise.
    std::exception_ptr underlyingError() const noexcept;

    /// The case and its payload as the developer reads them in logs, e.g.
    /// "kvcrypt(badDataBlock)", "fileNotFound(\"/a/b\")", "unwrapping". The
    /// error has no text for users: the application's localisation gives those.
    std::string description() const;

private:
    CryptoError(Kind kind, Payload payload)
        : kind_(kind)
        , payload_(std::move(payload))
    {
    }

    Kind kind_;
    Payload payload_;
};

/// The name of a case, e.g. "fileNotFound".
std::string_view toString(CryptoError::Kind kind) noexcept;

} // namespace korvana::crypto
