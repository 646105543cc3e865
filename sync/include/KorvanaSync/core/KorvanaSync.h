#pragma once

#include <KorvanaSync/hashes/Hash.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::sync {

/// How many operations a parallel scan runs at once and in how many chunks
/// it splits its work.
class ParallelizationOption {
public:
    virtual ~ParallelizationOption() = default;
    virtual int maxConcurrentOperationCount() const = 0;
    virtual int chunkCount() const = 0;

protected:
    ParallelizationOption() = default;
    ParallelizationOption(const ParallelizationOption&) = default;
    ParallelizationOption& operator=(const ParallelizationOption&) = default;
};

/// The plain record of a parallelisation option.
class ParallelizationOptionValues final : public ParallelizationOption {
public:
    ParallelizationOptionValues(int maxConcurrentOperationCount, int chunkCount)
        : maxConcurrentOperationCount_(maxConcurrentOperationCount)
        , chunkCount_(chunkCount)
    {
    }
    int maxConcurrentOperationCount() const override { return maxConcurrentOperationCount_; }
    int chunkCount() const override { return chunkCount_; }

private:
    int maxConcurrentOperationCount_;
    int chunkCount_;
};

/// Engine-wide constants. Each member is created once, thread-safely, on its
/// first use.
struct KorvanaSync {
    struct Queue {
        /// "Sync loop" (utility): the target of the sync loop's and the resolvers' queues.
        static std::shared_ptr<platform::DispatchQueue> syncLoopQueue();
        /// "Local item": the target of the local-changes listener's queue.
        static std::shared_ptr<platform::DispatchQueue> localItemsQueue();
        /// "Download", targeting "Networking".
        static std::shared_ptr<platform::DispatchQueue> downloadQueue();
        /// "API" (utility), targeting "Networking".
        static std::shared_ptr<platform::DispatchQueue> apiQueue();
    };

    struct Hash {
        /// 20 zero bytes: the binary form of the zero hash.
        static const HashBytes& emptyDataContentHashBytes();
    };

    struct RemoteChangeListener {
        struct WebSocket {
            /// The WebSocket sub-protocol the change channel asks for.
            static const std::vector<std::string>& urlProtocol();
            /// Header pairs sent with the WebSocket request: "Sec-WebSocket-Version" "13".
            static const std::vector<std::pair<std::string, std::string>>& customHeaders();
        };
    };

    struct ParallelizationOptions {
        /// 2 operations, 4 chunks.
        static const ParallelizationOption& LocalChangesChecker();
        /// 2 operations, 4 chunks.
        static const ParallelizationOption& CheckForLocalChanges();
    };

    struct SyncResolver {
        /// The parent path of the root and of items directly in it.
        static constexpr std::string_view defaultParentDirectoryPath{};
    };
};

} // namespace korvana::sync
