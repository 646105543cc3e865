#pragma once

#include <exception>
#include <optional>
#include <string>

namespace korvana::caching {

/// A failure of a cache operation.
///
/// Cases: `unknown` carries any underlying error (as an exception pointer, so
/// an error of any type can be carried and rethrown for inspection);
/// `persistenceError` carries an optional message text; `directoryMissing`
/// carries nothing.
class KvCachingError {
public:
    enum class Kind {
        unknown,
        persistenceError,
        directoryMissing,
    };

    static KvCachingError unknown(std::exception_ptr underlyingError);
    static KvCachingError persistenceError(std::optional<std::string> message);
    static KvCachingError directoryMissing();

    Kind kind() const noexcept { return kind_; }

    /// The underlying error of an `unknown` failure; null for the other cases.
    const std::exception_ptr& underlyingError() const noexcept { return underlyingError_; }

    /// The message of a `persistenceError`; absent for the other cases and for
    /// a persistence error made without a message.
    const std::optional<std::string>& message() const noexcept { return message_; }

    /// A text for logs: "unknown: <underlying error>", "persistenceError:
    /// <message>" (just "persistenceError" without a message) or
    /// "directoryMissing". The underlying error's text is its what() when it
    /// is a std::exception and "unknown error" otherwise.
    std::string description() const;

private:
    KvCachingError(Kind kind, std::exception_ptr underlyingError, std::optional<std::string> message);

    Kind kind_;
    std::exception_ptr underlyingError_;
    std::optional<std::string> message_;
};

} // namespace korvana::caching
