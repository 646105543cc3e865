#pragma once

#include <KorvanaPlatform/QualityOfService.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace korvana::platform {

class Database;

/// Settings of a `DatabasePool`.
struct DatabaseConfiguration {
    /// Reading connections open at most at the same time (at least 1).
    std::size_t maximumReaderCount = 5;
    /// How long a statement waits for a lock held by another connection
    /// (another process, or a checkpoint) before it fails with `busy`.
    std::chrono::milliseconds busyTimeout{5000};
    /// Urgency of the pool's read work. Reads and writes run on the calling
    /// thread, so this is recorded for diagnostics only.
    QualityOfService readerQoS = QualityOfService::defaultQoS;
    /// Called on every connection right after the layer set it up (writer
    /// first, readers when they are opened), e.g. to register SQL functions.
    /// A `DatabaseError` it throws makes the opening fail.
    std::function<void(Database&)> prepareDatabase;
    /// Called on the pool's checkpointing thread just before each checkpoint
    /// of the write-ahead log (for observation).
    std::function<void()> checkpointingLog;
    /// Called on the calling thread just before a write, a batch or a block
    /// outside a transaction goes for the writer (a write inside a batch
    /// does not), while the thread holds none of the pool's connections (for
    /// observation, and for tests that put another thread's work right
    /// there). Nothing by default.
    std::function<void()> writerWanted;
};

} // namespace korvana::platform
