/*
 * Turns a cause that is either a hash error or a file-system error into text or a
 * `SyncResolverError`, trying the hash error first.
 */
#include <KorvanaSync/hashes/FileContentHashError.h>

namespace korvana::sync {

std::string FileContentHashError::description() const
{
    if (const auto* error = hashError()) {
        return error->description();
    }
    return std::get<FileSystemError>(cause_).description();
}

SyncResolverError FileContentHashError::toSyncResolverError() const
{
    if (const auto* error = hashError()) {
        return SyncResolverError::badHash(*error);
    }
    return SyncResolverError::from(std::get<FileSystemError>(cause_));
}

} // namespace korvana::sync
