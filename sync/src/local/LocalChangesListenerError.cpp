/*
 * Turns a listener error into a path, a text, a number or a one-line description; the payload
 * holds one alternative at a time, and asking for the other gives an empty value.
 */
#include <KorvanaSync/local/LocalChangesListenerError.h>

namespace korvana::sync {

std::filesystem::path LocalChangesListenerError::url() const
{
    if (const auto* path = std::get_if<std::filesystem::path>(&payload_)) {
        return *path;
    }
    return {};
}

std::string LocalChangesListenerError::message() const
{
    if (const auto* text = std::get_if<std::string>(&payload_)) {
        return *text;
    }
    return {};
}

// The numbers do not follow the order of the cases: itemOutsideOfRootDirectory is 6 and
// unexpectedSituation is 5. A new kind needs a number not yet taken.
int LocalChangesListenerError::errorCode() const noexcept
{
    switch (kind_) {
    case Kind::noFileSystemIdentifier: return 1;
    case Kind::cannotCreateLocalItem: return 2;
    case Kind::cannotCreateRootItem: return 3;
    case Kind::cannotUpdateLocalItem: return 4;
    case Kind::itemOutsideOfRootDirectory: return 6;
    case Kind::unexpectedSituation: return 5;
    case Kind::unknown: return -1;
    }
    // Reached only by a value outside the listed kinds; having no default lets the compiler warn
    // about a forgotten one.
    return -1;
}

std::string LocalChangesListenerError::description() const
{
    switch (kind_) {
    case Kind::noFileSystemIdentifier: return "noFileSystemIdentifier(" + url().string() + ")";
    case Kind::cannotCreateLocalItem: return "cannotCreateLocalItem(" + url().string() + ")";
    case Kind::cannotCreateRootItem: return "cannotCreateRootItem(" + url().string() + ")";
    case Kind::cannotUpdateLocalItem: return "cannotUpdateLocalItem(" + url().string() + ")";
    case Kind::itemOutsideOfRootDirectory:
        return "itemOutsideOfRootDirectory(" + url().string() + ", " + rootDirectoryURL_.string() + ")";
    case Kind::unexpectedSituation: return "unexpectedSituation(" + message() + ")";
    case Kind::unknown: return "unknown";
    }
    return "unknown";
}

} // namespace korvana::sync
