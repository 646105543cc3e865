// Doorbell latency of the change channel: the time from sending a change
// through the service emulator's REST API to the engine's WebSocket manager
// handing the doorbell to its delegate, over loopback TLS with the emulator
// in process. Changes are sent one at a time (each waits for its doorbell
// and its answer); the first few warm up and are not counted.
//
//   KORVANA_DOORBELL_BENCH_CHANGES  counted changes (default 200)

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/remote/WebSocketManager.h>
#include <KorvanaSync/remote/WebSocketManagerDelegate.h>

#include "support/ChannelEmulatorRest.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ksync = korvana::sync;
namespace platform = korvana::platform;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Notes when each doorbell arrived; reports errors and disconnections.
class DoorbellBenchDelegate final : public ksync::WebSocketManagerDelegate {
public:
    void doorbellReceived(const ksync::WebSocketSubscription&, const std::string&, const std::string&) override
    {
        // The position in the vector is what ties a doorbell to a change: run() notes the size
        // before it sends and later reads the entry at that index, so entries must stay in arrival
        // order and none may be removed.
        arrivals.push_back(SteadyClock::now());
    }
    void eventReceived(ksync::WebSocketSubscriptionEvent) override {}
    void webSocketManagerDidReceiveError(ksync::WebSocketManager&, const ksync::WebSocketChannelError& error) override
    {
        std::fprintf(stderr, "channel error: %s\n", error.description().c_str());
    }
    void webSocketManagerDidDisconnectWithError(ksync::WebSocketManager&,
                                                const ksync::WebSocketChannelError& error) override
    {
        // Set for an expected closing as well, because run() waits for this flag after
        // disconnect(); closing only silences the message.
        disconnected = true;
        if (!closing) {
            std::fprintf(stderr, "channel closed: %s\n", error.description().c_str());
        }
    }

    std::vector<SteadyClock::time_point> arrivals;
    bool disconnected = false;
    bool closing = false;
};

int changeCount()
{
    const char* text = std::getenv("KORVANA_DOORBELL_BENCH_CHANGES");
    // atoi gives 0 for text that does not start with a number, so "abc", "0" and "-5" all fall
    // back to 200, while "50" gives 50. The result is at least 1, which run() relies on when it
    // indexes the sorted latencies.
    const int count = text ? std::atoi(text) : 200;
    return count > 0 ? count : 200;
}

double micros(SteadyClock::duration duration)
{
    // The double representation keeps fractions: 1,500 ns becomes 1.5.
    return std::chrono::duration<double, std::micro>(duration).count();
}

int run()
{
    auto& loop = platform::RunLoop::main();
    korvana::emulator::EmulatorServer server;
    korvana::emulator::EmulatorOptions options;
    options.ringNewSubscriptions = false; // every doorbell timed comes from a change
    server.start(options);
    const auto user = server.addUser("bench");
    auto rest = std::make_shared<ksync::testing::ChannelEmulatorRestClient>(server.baseURL(), server.certificateFile(),
                                                                           server.issueToken(user));
    const auto [rootStatus, root] = rest->root();
    if (rootStatus != 200) {
        std::fprintf(stderr, "root lookup failed: %d\n", rootStatus);
        return 1;
    }

    platform::WebSocketRequest request;
    // Replaces only the scheme: the five characters of "https" are cut off and "wss" put in their
    // place, so host and port stay those the emulator reported.
    request.url = "wss" + server.baseURL().substr(std::string("https").size()) + "/subscribe";
    request.headers = ksync::KorvanaSync::RemoteChangeListener::WebSocket::customHeaders();
    request.subProtocols = ksync::KorvanaSync::RemoteChangeListener::WebSocket::urlProtocol();
    request.caFile = server.certificateFile();
    auto delegate = std::make_shared<DoorbellBenchDelegate>();
    auto manager = ksync::WebSocketManager::create(platform::WebSocket::create(request), delegate);

    // Empty means no answer yet, false means an error came back. Waiting for has_value() lets a
    // refused connection end the wait at once instead of after 20 seconds.
    std::optional<bool> connected;
    manager->connect(rest->bearer(), [&](const std::optional<ksync::WebSocketChannelError>& error) {
        connected = !error.has_value();
    });
    std::optional<bool> subscribed;
    // The timeout is tested first, so the optional is dereferenced only once it holds a value.
    if (!loop.runUntil([&] { return connected.has_value(); }, 20s) || !*connected) {
        std::fprintf(stderr, "channel did not connect\n");
        return 1;
    }
    // Subscribes to the root directory's id, as the changes below create their directories
    // directly under the root. This must be confirmed before the first change is sent, or its
    // doorbell could be missed.
    manager->subscribe(root.at("id").get<std::string>(), true,
                       [&](const std::optional<ksync::WebSocketChannelError>& error) { subscribed = !error.has_value(); });
    if (!loop.runUntil([&] { return subscribed.has_value(); }, 20s) || !*subscribed) {
        std::fprintf(stderr, "subscription failed\n");
        return 1;
    }

    constexpr int warmUp = 10;
    const int counted = changeCount();
    std::vector<SteadyClock::duration> latencies;
    latencies.reserve(static_cast<std::size_t>(counted));
    for (int i = 0; i < warmUp + counted; ++i) {
        const auto before = delegate->arrivals.size();
        // -1 stands for no answer yet and 0 for a request that failed without a status. The
        // callback shares ownership of the value, so an answer that comes after this iteration has
        // ended still writes to live memory.
        auto httpStatus = std::make_shared<int>(-1);
        const auto sent = SteadyClock::now();
        // The loop index makes each path new, "/d0", "/d1" and so on, so each request creates a
        // directory and is a real change.
        rest->send("POST", rest->createDirectoryQuery(fmt::format("/d{}", i)),
                   [httpStatus](platform::HttpResult result) { *httpStatus = result ? result->statusCode : 0; });
        // Both the answer and a new doorbell are awaited, in whichever order they come. Going on
        // with either outstanding would let a late doorbell be credited to the next change.
        if (!loop.runUntil([&] { return *httpStatus != -1 && delegate->arrivals.size() > before; }, 20s) ||
            *httpStatus != 200 || delegate->disconnected) {
            std::fprintf(stderr, "change %d: no doorbell (status %d)\n", i, *httpStatus);
            return 1;
        }
        if (i >= warmUp) {
            // Uses the time noted in the delegate, not the time the wait ended, so waiting for the
            // HTTP answer does not lengthen the result. With the warm-up of 10, the first counted
            // change is "/d10".
            latencies.push_back(delegate->arrivals[before] - sent);
        }
    }
    // Must be set before disconnect(), or the closing asked for here would be reported as an
    // error.
    delegate->closing = true;
    manager->disconnect();
    loop.runUntil([&] { return delegate->disconnected; }, 5s);
    server.stop();

    // The median, the p90 and the front and back used as minimum and maximum all depend on this
    // order.
    std::sort(latencies.begin(), latencies.end());
    const auto total = std::accumulate(latencies.begin(), latencies.end(), SteadyClock::duration::zero());
    std::printf("doorbell latency over %d changes (REST change sent -> WebSocketManager delegate):\n", counted);
    std::printf("  median %.0f us\n", micros(latencies[latencies.size() / 2]));
    // Integer arithmetic picks the entry: for 200 changes the index is 180, the 181st smallest;
    // the median above is index 100. For a single change both are index 0.
    std::printf("  p90    %.0f us\n", micros(latencies[latencies.size() * 9 / 10]));
    std::printf("  mean   %.0f us, min %.0f us, max %.0f us\n", micros(total) / static_cast<double>(latencies.size()),
                micros(latencies.front()), micros(latencies.back()));
    return 0;
}

} // namespace

int main()
{
    return run();
}
