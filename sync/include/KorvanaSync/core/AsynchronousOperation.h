#pragma once

#include <KorvanaPlatform/AsynchronousOperation.h>

namespace korvana::sync {

/// The engine's base of asynchronous operations: it stays executing until it
/// is told to finish. `start` moves to executing (unless already executing)
/// and calls `main()`; `cancel` cancels and finishes at once, so the queue
/// frees its slot without waiting for the work's next check.
class AsynchronousOperation : public platform::AsynchronousOperation {
public:
    void start() override;
    void cancel() override;

protected:
    using platform::AsynchronousOperation::finish;
};

} // namespace korvana::sync
