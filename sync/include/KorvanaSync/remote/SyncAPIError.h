#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

/// The failure of any call of the host's `SyncAPICommunicator`. The first
/// four cases carry a value, the other twelve none.
class SyncAPIError {
public:
    enum class Kind {
        unknown,
        unprocessableEntity,
        deserialization,
        unfulfilledRequirement,
        offline,
        canceled,
        unauthorized,
        badRequest,
        forbidden,
        notFound,
        conflict,
        timeout,
        requestEntityTooLarge,
        requestedRangeNotSatisfiable,
        server,
        insufficientStorage,
    };

    /// A case without value (or with no message).
    SyncAPIError(Kind kind) // NOLINT(google-explicit-constructor): `SyncAPIError error = Kind::forbidden`
        : kind_(kind)
    {
    }

    static SyncAPIError unknown(std::optional<std::string> message = std::nullopt)
    {
        return {Kind::unknown, std::move(message)};
    }
    static SyncAPIError unprocessableEntity(std::optional<std::string> message = std::nullopt)
    {
        return {Kind::unprocessableEntity, std::move(message)};
    }
    /// The object that could not be turned into an item, and why.
    static SyncAPIError deserialization(nlohmann::json from, std::optional<std::string> reason = std::nullopt);
    static SyncAPIError unfulfilledRequirement(std::optional<std::string> message = std::nullopt)
    {
        return {Kind::unfulfilledRequirement, std::move(message)};
    }

    Kind kind() const noexcept { return kind_; }
    /// The message of `unknown`, `unprocessableEntity`, `unfulfilledRequirement`
    /// or the reason of `deserialization`.
    const std::optional<std::string>& message() const noexcept { return message_; }
    /// The object of `deserialization`; null otherwise.
    const nlohmann::json& dictionary() const noexcept;

    /// A number per case used to compare errors: unknown -1, unauthorized 1,
    /// badRequest 2, forbidden 3, notFound 4, conflict 5, unprocessableEntity 6,
    /// server 7, deserialization 8, unfulfilledRequirement 9, canceled 10,
    /// insufficientStorage 11, offline 12, requestEntityTooLarge 13,
    /// requestedRangeNotSatisfiable 14, timeout 15.
    int code() const noexcept;
    bool isSameError(const SyncAPIError& other) const noexcept { return kind_ == other.kind_; }

    /// The case name, with its value in parentheses when it has one:
    /// "forbidden", "unknown(message)", "deserialization({...}, reason)".
    std::string description() const;

    friend bool operator==(const SyncAPIError& lhs, const SyncAPIError& rhs);

private:
    SyncAPIError(Kind kind, std::optional<std::string> message)
        : kind_(kind)
        , message_(std::move(message))
    {
    }

    Kind kind_;
    std::optional<std::string> message_;
    // Shared and never changed: copies of an error are cheap, and this header
    // needs only the JSON library's declarations.
    std::shared_ptr<const nlohmann::json> dictionary_;
};

/// The case name of a kind ("requestEntityTooLarge").
std::string_view toString(SyncAPIError::Kind kind) noexcept;

} // namespace korvana::sync
