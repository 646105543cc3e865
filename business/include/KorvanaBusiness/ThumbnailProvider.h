#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/Thumbnail.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
struct HttpProgress;
} // namespace korvana::platform

namespace korvana::business {

/// The image bytes of a thumbnail, or why there are none.
using ThumbnailResult = common::Result<std::vector<std::uint8_t>, BusinessError>;
using ThumbnailResultCompletion = std::function<void(ThumbnailResult)>;

/// An item that can show a small picture of its content.
class ThumbnailProvider {
public:
    virtual ~ThumbnailProvider() = default;
    /// The thumbnail at `size`: from the item cache while it is newer than
    /// the item, otherwise from the server (or, for content only the client
    /// can read, made here). The completion runs exactly once, on the main
    /// queue; a cancel before the answer ends it with `cancelled`.
    virtual std::shared_ptr<common::Cancelable> thumbnail(ThumbnailSize size, ThumbnailResultCompletion completion) = 0;

protected:
    ThumbnailProvider() = default;
    ThumbnailProvider(const ThumbnailProvider&) = default;
    ThumbnailProvider& operator=(const ThumbnailProvider&) = default;
};

/// The layer's side of a thumbnail provider: the server request itself.
class InternalThumbnailProvider : public ThumbnailProvider {
public:
    /// Asks the server for a thumbnail with `parameters` as the query; the
    /// completion runs once on `completionQueue`. Returns the request's
    /// handle, or none when no request was sent.
    virtual std::shared_ptr<common::Cancelable> fetchThumbnailFromBackend(
        const nlohmann::json& parameters, std::shared_ptr<platform::DispatchQueue> completionQueue,
        std::function<void(const platform::HttpProgress&)> progress, ThumbnailResultCompletion completion) = 0;
};

} // namespace korvana::business
