#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/MultiLevelHash.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <memory>

namespace korvana::sync {

/// Computes the content hash tree of a file synchronously and gives its top
/// node. The local containers take it where they are asked to hash a file.
class TopLevelContentHashCalculating {
public:
    virtual ~TopLevelContentHashCalculating() = default;
    virtual common::Result<std::shared_ptr<const MultiLevelHash>, SyncResolverError> topLevelContentHash(
        const ItemIdentifier& itemIdentifier, const std::filesystem::path& url) = 0;

protected:
    TopLevelContentHashCalculating() = default;
    TopLevelContentHashCalculating(const TopLevelContentHashCalculating&) = default;
    TopLevelContentHashCalculating& operator=(const TopLevelContentHashCalculating&) = default;
};

} // namespace korvana::sync
