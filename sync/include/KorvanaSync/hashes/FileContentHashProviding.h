#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/MultiLevelHash.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace korvana::sync {

/// Computes the content hash tree of one local file in the background and
/// hands back its top node: what a file container needs to recalculate its
/// content hash after the file was patched.
class FileContentHashProviding {
public:
    using TopLevelResult = common::Result<std::shared_ptr<const MultiLevelHash>, SyncResolverError>;
    using CompletionHandler = std::function<void(TopLevelResult)>;

    virtual ~FileContentHashProviding() = default;

    /// Runs `completionHandler` exactly once on `completionQueue` with the
    /// top node or the failure (`canceled` after a cancel). Cancelling the
    /// returned handle cancels the computation.
    virtual std::shared_ptr<common::Cancelable> topLevelContentHash(const ItemIdentifier& itemIdentifier,
                                                                    const std::filesystem::path& url,
                                                                    std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                                    CompletionHandler completionHandler) = 0;

protected:
    FileContentHashProviding() = default;
    FileContentHashProviding(const FileContentHashProviding&) = default;
    FileContentHashProviding& operator=(const FileContentHashProviding&) = default;
};

} // namespace korvana::sync
