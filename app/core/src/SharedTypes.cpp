/*
 * Turns shared values into text: a path into its percent-encoded form, and sync states and
 * notification kinds into fixed names. notificationIdentifier() reverses rawValue() by calling it
 * for the known identifiers, so both directions use the same names.
 */
#include <KorvanaAppCore/SharedTypes.h>

#include <KorvanaPlatform/HttpPercentEncoding.h>

namespace korvana::app {

RemotePath RemotePath::fromPath(std::string path)
{
    // The characters URL paths allow beside the unreserved ones.
    std::string encoded = platform::percentEncode(path, "/!$&'()*+,;=:@");
    // The encoding is made before this line because the move empties `path`. A "/" is kept and a
    // space is not: "/a b/c" is stored beside "/a%20b/c".
    return RemotePath{std::move(path), std::move(encoded)};
}

std::string_view itemSyncStatusText(sync::KvItemSyncStatus status) noexcept
{
    using S = sync::KvItemSyncStatus;
    switch (status) {
    case S::error: return "error";
    case S::readOnly: return "readOnly";
    case S::syncing: return "syncing";
    case S::synced: return "synced";
    case S::selectivelyNotSynced: return "selectivelyNotSynced";
    case S::ignored: return "ignored";
    }
    // Reached for a value outside the enumerators. With no default label above, a compiler can
    // warn when a new enumerator has no case.
    return "error";
}

std::string_view rawValue(NotificationIdentifier identifier) noexcept
{
    switch (identifier) {
    case NotificationIdentifier::synced: return "synced";
    case NotificationIdentifier::syncing: return "syncing";
    case NotificationIdentifier::offline: return "offline";
    case NotificationIdentifier::error: return "error";
    case NotificationIdentifier::criticalError: return "criticalError";
    }
    return "error";
}

// The match is exact and case-sensitive. A new enumerator has to be added to this list as well as
// to rawValue(), or its text gives nullopt.
std::optional<NotificationIdentifier> notificationIdentifier(std::string_view text) noexcept
{
    for (const NotificationIdentifier identifier :
         {NotificationIdentifier::synced, NotificationIdentifier::syncing, NotificationIdentifier::offline,
          NotificationIdentifier::error, NotificationIdentifier::criticalError}) {
        if (rawValue(identifier) == text) {
            return identifier;
        }
    }
    return std::nullopt;
}

} // namespace korvana::app
