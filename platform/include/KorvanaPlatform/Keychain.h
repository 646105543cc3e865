#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvana::platform {

/// Why a keychain operation failed.
struct KeychainError {
    enum class Code {
        /// No item has this service and account. Its own case: callers fall
        /// back to defaults for it and treat every other failure as a failure.
        itemNotFound,
        /// No secret service can be reached (no session bus, no provider of
        /// the Secret Service, or it refused to start).
        serviceUnavailable,
        /// The collection is locked and could not be unlocked, or the user
        /// refused access.
        accessDenied,
        /// Any other failure; `message` says what happened.
        failed,
    };

    /// The status the original keychain reported for a missing item; kept so
    /// that log lines and callers can compare against the familiar value.
    static constexpr int itemNotFoundStatus = -25300;

    Code code = Code::failed;
    std::string message;

    /// `itemNotFoundStatus` for a missing item, -1 otherwise.
    int status() const noexcept { return code == Code::itemNotFound ? itemNotFoundStatus : -1; }

    /// The description used in log lines and errors, e.g.
    /// "Keychain error (item not found): ...". Never contains a secret.
    std::string description() const;
};

/// Generic-password items by service and account. An item's payload is bytes;
/// a text password is stored as its UTF-8 bytes. Items never leave the machine.
///
/// All members may be called from any thread.
class Keychain {
public:
    virtual ~Keychain();

    /// The item's payload, or `itemNotFound`, or another failure.
    virtual std::expected<std::vector<std::uint8_t>, KeychainError> fetch(const std::string& service,
                                                                         const std::string& account) = 0;

    /// Creates or replaces the item.
    virtual std::expected<void, KeychainError> save(const std::string& service, const std::string& account,
                                                    std::span<const std::uint8_t> payload) = 0;

    /// Deletes the item; `itemNotFound` when there was none.
    virtual std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) = 0;

    /// The desktop's Secret Service (through libsecret) in the default
    /// collection. Never falls back to a file: when no secret service is
    /// reachable every operation fails with `serviceUnavailable`.
    static std::shared_ptr<Keychain> secretService();

    /// A store held in memory only, for tests. It is never chosen implicitly.
    static std::shared_ptr<Keychain> inMemory();
};

} // namespace korvana::platform
