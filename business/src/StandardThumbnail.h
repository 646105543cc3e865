#pragma once

#include <KorvanaBusiness/ThumbnailProvider.h>

#include <memory>

namespace korvana::business {

class InternalBasicItem;

/// How one kind of file takes part in the standard thumbnail.
struct StandardThumbnailTraits {
    /// The file's type, named by `invalidData` when the file is gone before
    /// the server answered or the server answered no bytes.
    const char* typeName;
    /// Whether an empty file fails with `unsupported` before any request (a
    /// single file shared by link asks the server all the same).
    bool checksZeroByteFiles;
};

/// The thumbnail of a file that is an `InternalThumbnailProvider`: from the
/// item cache while it was stored after the file's modification date (under
/// `contain` for an encrypted file of the user's storage, `cover` for every
/// other), otherwise through the file's `fetchThumbnailFromBackend` with its
/// query parameters, "width" and "mode" "cover", stored under `cover`; the
/// stale cached bytes answer a failed or empty fetch. Returns the wrapper of
/// the whole operation; the completion runs once, on the main queue.
std::shared_ptr<common::Cancelable> standardThumbnail(const std::shared_ptr<InternalBasicItem>& file,
                                                      const StandardThumbnailTraits& traits, ThumbnailSize size,
                                                      ThumbnailResultCompletion completion);

} // namespace korvana::business
