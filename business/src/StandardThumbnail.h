#pragma once

#include <KorvanaBusiness/ThumbnailProvider.h>

#include <nlohmann/json_fwd.hpp>

#include <functional>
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

/// The thumbnail request of a file of the user's storage or of a folder
/// shared by link: "file/thumbnail" with `parameters`, in the file's own
/// token scope. The completion runs once, on `completionQueue`.
std::shared_ptr<common::Cancelable> requestFileThumbnail(const InternalBasicItem& file,
                                                         const nlohmann::json& parameters,
                                                         std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                         std::function<void(const platform::HttpProgress&)> progress,
                                                         ThumbnailResultCompletion completion);

} // namespace korvana::business
