#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <cstddef>
#include <filesystem>

namespace korvana::sync {

/// The calls the local-change side makes on the engine's file content hash
/// scheduler. Every call returns at once and may be made from any thread.
class FileContentHashScheduling {
public:
    virtual ~FileContentHashScheduling() = default;

    /// Schedules the content hash of one local file.
    virtual void schedule(const ItemIdentifier& localIdentifier, const std::filesystem::path& url) = 0;
    /// Schedules the content hashes of every stored file that has none.
    virtual void scheduleMissingFileContentHashCalculation() = 0;
    /// The number of operations in the scheduler's queue.
    virtual std::size_t operationCount() const = 0;

protected:
    FileContentHashScheduling() = default;
    FileContentHashScheduling(const FileContentHashScheduling&) = default;
    FileContentHashScheduling& operator=(const FileContentHashScheduling&) = default;
};

} // namespace korvana::sync
