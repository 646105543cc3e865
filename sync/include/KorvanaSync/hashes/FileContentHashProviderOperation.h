#pragma once

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/hashes/FileContentHashProviding.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaPlatform/Operation.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace korvana::sync {

class PersistenceManager;

/// Computes the content hash tree of one local file and stores it.
///
/// The file is streamed once with a large read buffer (`FileContentHashTree`)
/// and the tree is stored in one transaction, replacing the file's earlier
/// local nodes. The computation succeeds as a whole or not at all: a file
/// that cannot be read, or that changes length while it is read, stores no
/// node, so it keeps no top-level content hash and the batch of files without
/// content hash picks it up again.
///
/// `result()` is `canceled` until the computation has an outcome, and
/// `canceled` when the operation was cancelled before the tree was stored.
/// `identifier()` is "fileContentHash-" followed by the file's identifier.
class FileContentHashProviderOperation final : public platform::Operation,
                                               public Identifiable,
                                               public common::Cancelable {
public:
    FileContentHashProviderOperation(std::shared_ptr<PersistenceManager> persistenceManager,
                                     ItemIdentifier itemIdentifier, std::filesystem::path url);

    const ItemIdentifier& itemIdentifier() const noexcept { return itemIdentifier_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    const ItemIdentifier& identifier() const override { return identifier_; }

    FileContentHashProviding::TopLevelResult result() const;

    void main() override;
    void cancel() override;

private:
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const ItemIdentifier itemIdentifier_;
    const std::filesystem::path url_;
    const ItemIdentifier identifier_;
    mutable std::mutex resultMutex_;
    FileContentHashProviding::TopLevelResult result_;
};

} // namespace korvana::sync
