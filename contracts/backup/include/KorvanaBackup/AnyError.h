#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace korvana::backup {

/// An error of any kind carried through the backup contract without the
/// contract knowing its type: the backup engine's errors inside `KvBackupError`
/// and the business layer's errors inside `BackupAPIDelegateError`.
///
/// Every error has a domain, an integer code and a readable description, which
/// is all the contract looks at (`KvBackupError::fromEngineError` decides by
/// domain and code). The original error value can be kept as well, so the
/// layer that made it can get it back unchanged with `as<E>()`.
///
/// A value type: copies share nothing that can change.
class AnyError {
public:
    /// An error known only by its domain, code and description.
    AnyError(std::string domain, std::int64_t code, std::string description = {})
        : domain_(std::move(domain))
        , code_(code)
        , description_(std::move(description))
    {
    }

    /// Wraps `error` unchanged together with its domain, code and description.
    template <class E>
        requires std::copy_constructible<std::decay_t<E>> && (!std::same_as<std::decay_t<E>, AnyError>)
    AnyError(E&& error, std::string domain, std::int64_t code, std::string description = {})
        : domain_(std::move(domain))
        , code_(code)
        , description_(std::move(description))
        , value_(std::forward<E>(error))
    {
    }

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }

    /// The description given when the error was made or, when none was given,
    /// "<domain> error <code>".
    std::string description() const
    {
        if (!description_.empty()) {
            return description_;
        }
        return domain_ + " error " + std::to_string(code_);
    }

    /// The wrapped error when it is an `E`, else null. The pointer is valid as
    /// long as this object is.
    template <class E>
    const E* as() const noexcept
    {
        return std::any_cast<E>(&value_);
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
    std::any value_;
};

} // namespace korvana::backup
