/*
 * Turns an API error into a name, a numeric code, a log text and a comparable value. The kind
 * alone decides name and code, through two switches that list the same kinds, so a new kind needs
 * a line in both. description() starts from the name and adds the payload or message for some
 * kinds only.
 */
#include <KorvanaSync/remote/SyncAPIError.h>

#include <nlohmann/json.hpp>

namespace korvana::sync {

std::string_view toString(SyncAPIError::Kind kind) noexcept
{
    using Kind = SyncAPIError::Kind;
    switch (kind) {
    case Kind::unknown: return "unknown";
    case Kind::unprocessableEntity: return "unprocessableEntity";
    case Kind::deserialization: return "deserialization";
    case Kind::unfulfilledRequirement: return "unfulfilledRequirement";
    case Kind::offline: return "offline";
    case Kind::canceled: return "canceled";
    case Kind::unauthorized: return "unauthorized";
    case Kind::badRequest: return "badRequest";
    case Kind::forbidden: return "forbidden";
    case Kind::notFound: return "notFound";
    case Kind::conflict: return "conflict";
    case Kind::timeout: return "timeout";
    case Kind::requestEntityTooLarge: return "requestEntityTooLarge";
    case Kind::requestedRangeNotSatisfiable: return "requestedRangeNotSatisfiable";
    case Kind::server: return "server";
    case Kind::insufficientStorage: return "insufficientStorage";
    }
    return "unknown";
}

// The codes are distinct for the listed kinds and follow neither the order nor the position of the
// names above. A value outside the list gives -1, the same as unknown.
int SyncAPIError::code() const noexcept
{
    switch (kind_) {
    case Kind::unknown: return -1;
    case Kind::unauthorized: return 1;
    case Kind::badRequest: return 2;
    case Kind::forbidden: return 3;
    case Kind::notFound: return 4;
    case Kind::conflict: return 5;
    case Kind::unprocessableEntity: return 6;
    case Kind::server: return 7;
    case Kind::deserialization: return 8;
    case Kind::unfulfilledRequirement: return 9;
    case Kind::canceled: return 10;
    case Kind::insufficientStorage: return 11;
    case Kind::offline: return 12;
    case Kind::requestEntityTooLarge: return 13;
    case Kind::requestedRangeNotSatisfiable: return 14;
    case Kind::timeout: return 15;
    }
    return -1;
}

SyncAPIError SyncAPIError::deserialization(nlohmann::json from, std::optional<std::string> reason)
{
    SyncAPIError error{Kind::deserialization, std::move(reason)};
    // Held as shared constant data, so copies of the error share one JSON value.
    error.dictionary_ = std::make_shared<const nlohmann::json>(std::move(from));
    return error;
}

const nlohmann::json& SyncAPIError::dictionary() const noexcept
{
    // Never destroyed: errors are read by worker threads until the process ends.
    static const auto* const none = new nlohmann::json();
    return dictionary_ ? *dictionary_ : *none;
}

// Payloads are compared by value: two errors with separately parsed but equal JSON are equal, and
// one without a payload equals one that holds a JSON null.
bool operator==(const SyncAPIError& lhs, const SyncAPIError& rhs)
{
    return lhs.kind_ == rhs.kind_ && lhs.message_ == rhs.message_ && lhs.dictionary() == rhs.dictionary();
}

std::string SyncAPIError::description() const
{
    std::string text(toString(kind_));
    switch (kind_) {
    case Kind::deserialization:
        // A payload {"a":1} without a message gives deserialization({"a":1}, nil).
        text += "(" + dictionary().dump() + ", " + message_.value_or("nil") + ")";
        break;
    case Kind::unknown:
    case Kind::unprocessableEntity:
    case Kind::unfulfilledRequirement:
        if (message_) {
            text += "(" + *message_ + ")";
        }
        break;
    // For the remaining kinds a message is left out even if there is one: a conflict reads just
    // "conflict".
    default: break;
    }
    return text;
}

} // namespace korvana::sync
