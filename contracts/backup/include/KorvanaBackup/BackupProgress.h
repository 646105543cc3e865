#pragma once

#include <cstdint>

namespace korvana::backup {

/// The progress of a running backup or restore. Implemented by the backup
/// bridge; read-only for its users.
class BackupProgress {
public:
    virtual ~BackupProgress() = default;

    virtual std::int64_t numberOfItems() const = 0;
    virtual std::int64_t numberOfItemsProcessed() const = 0;
    /// Bytes.
    virtual std::int64_t size() const = 0;
    virtual float progress() const = 0;
    /// Bytes.
    virtual std::int64_t sizeProcessed() const = 0;

protected:
    BackupProgress() = default;
    BackupProgress(const BackupProgress&) = default;
    BackupProgress& operator=(const BackupProgress&) = default;
};

} // namespace korvana::backup
