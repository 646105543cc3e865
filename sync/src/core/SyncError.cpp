/*
 * Narrows resolver errors down to the kinds that SyncError knows and gives each kind a text. A
 * resolver error without a counterpart becomes an empty optional, so callers have to handle the
 * absence of a SyncError as a normal outcome.
 */
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncError.h>

namespace korvana::sync {

std::optional<SyncError> SyncError::from(const SyncResolverError& error, const URL& rootDirectoryURL)
{
    using ResolverKind = SyncResolverError::Kind;
    switch (error.kind()) {
    case ResolverKind::notFoundOnFileSystem:
        // A missing item matters only when it is the sync root itself. Any other path, or an error
        // without a URL, gives no SyncError.
        if (const auto url = error.url(); url && isSameLexicalPath(*url, rootDirectoryURL)) {
            return SyncError(Kind::rootDirectoryNotFound);
        }
        return std::nullopt;
    case ResolverKind::insufficientLocalStorage: return SyncError(Kind::insufficientLocalStorage, error.url());
    case ResolverKind::remoteItemIsReadOnly: return SyncError(Kind::itemIsReadonlyOnRemote);
    case ResolverKind::localItemIsReadOnly: return SyncError(Kind::itemIsReadonlyOnLocalFS);
    case ResolverKind::tooManyRepeatedUploads: return SyncError(Kind::tooManyRepeatedUploads, error.url());
    case ResolverKind::apiError:
        // An error of kind apiError has to carry its API error, which is dereferenced here. Only
        // insufficient storage is passed on.
        if (error.apiErrorValue()->kind() == SyncAPIError::Kind::insufficientStorage) {
            return SyncError(Kind::insufficientRemoteStorage);
        }
        return std::nullopt;
    default: return std::nullopt;
    }
}

std::string_view toString(SyncError::Kind kind) noexcept
{
    using Kind = SyncError::Kind;
    switch (kind) {
    case Kind::itemIsReadonlyOnRemote: return "itemIsReadonlyOnRemote";
    case Kind::itemIsReadonlyOnLocalFS: return "itemIsReadonlyOnLocalFS";
    case Kind::itemIsInReadonlyDirectory: return "itemIsInReadonlyDirectory";
    case Kind::insufficientRemoteStorage: return "insufficientRemoteStorage";
    case Kind::insufficientLocalStorage: return "insufficientLocalStorage";
    case Kind::rootDirectoryNotFound: return "rootDirectoryNotFound";
    case Kind::setupFailure: return "setupFailure";
    case Kind::tooManyRepeatedUploads: return "tooManyRepeatedUploads";
    }
    // A value outside the enumerators shares its text with setupFailure.
    return "setupFailure";
}

} // namespace korvana::sync
