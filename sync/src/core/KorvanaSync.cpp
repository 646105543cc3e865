/*
 * Hands out the queues and constants that the sync code shares. Each is a function-local static,
 * built once on first use even when threads race, so callers get the same object. Download and API
 * work both target one private networking queue.
 */
#include <KorvanaSync/core/KorvanaSync.h>

namespace korvana::sync {

namespace {

using platform::DispatchQueue;
using platform::QualityOfService;

std::shared_ptr<DispatchQueue> networkingQueue()
{
    static const auto queue = DispatchQueue::create("Networking");
    return queue;
}

} // namespace

// Both step tasks target their own serial queues at this serial one, so their blocks never
// overlap.
std::shared_ptr<DispatchQueue> KorvanaSync::Queue::syncLoopQueue()
{
    static const auto queue =
        DispatchQueue::create("Sync loop", DispatchQueue::Attribute::serial, nullptr, QualityOfService::utility);
    return queue;
}

std::shared_ptr<DispatchQueue> KorvanaSync::Queue::localItemsQueue()
{
    static const auto queue = DispatchQueue::create("Local item");
    return queue;
}

std::shared_ptr<DispatchQueue> KorvanaSync::Queue::downloadQueue()
{
    static const auto queue = DispatchQueue::create("Download", DispatchQueue::Attribute::serial, networkingQueue());
    return queue;
}

std::shared_ptr<DispatchQueue> KorvanaSync::Queue::apiQueue()
{
    static const auto queue =
        DispatchQueue::create("API", DispatchQueue::Attribute::serial, networkingQueue(), QualityOfService::utility);
    return queue;
}

const HashBytes& KorvanaSync::Hash::emptyDataContentHashBytes()
{
    // Twenty zero bytes are a marker, not a digest of empty input; in hex they read as forty "0".
    static const HashBytes bytes(20, 0);
    return bytes;
}

const std::vector<std::string>& KorvanaSync::RemoteChangeListener::WebSocket::urlProtocol()
{
    static const std::vector<std::string> protocols{"com.korvana.notifications"};
    return protocols;
}

const std::vector<std::pair<std::string, std::string>>& KorvanaSync::RemoteChangeListener::WebSocket::customHeaders()
{
    // 13 is the WebSocket version that RFC 6455 fixes for the handshake.
    static const std::vector<std::pair<std::string, std::string>> headers{{"Sec-WebSocket-Version", "13"}};
    return headers;
}

const ParallelizationOption& KorvanaSync::ParallelizationOptions::LocalChangesChecker()
{
    static const ParallelizationOptionValues option(2, 4);
    return option;
}

const ParallelizationOption& KorvanaSync::ParallelizationOptions::CheckForLocalChanges()
{
    // Returned by reference as its base type, so it must outlive the call.
    static const ParallelizationOptionValues option(2, 4);
    return option;
}

} // namespace korvana::sync
