/*
 * Hands one stopped device over to a second start of the test program. The parent packs the
 * device's paths, endpoints, delays and a new sign-in into one JSON object and starts the child
 * with it; the child reads the same keys back, sets up the REST client, builds the device and
 * stays in the main loop. The two halves share nothing but those keys and the marker, so a key
 * changed on one side must change on the other.
 */
#include "host/DeviceProcess.h"

#include "host/Device.h"
#include "host/TwoDeviceWorld.h"
#include "support/APITestSupport.h"

#include <KorvanaAPI/TokenType.h>

#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/RunLoop.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace korvana::sync::testing {
namespace {

/// The variable that tells a start of the test program to be a device
/// process: the device's settings as JSON.
constexpr std::string_view deviceProcessVariable = "KORVANA_DEVICE_PROCESS";

/// The start of the child's own lines in its log.
constexpr std::string_view deviceProcessMarker = "device process";

} // namespace

// ------------------------------------------------------------------ parent

DeviceProcess::DeviceProcess(std::unique_ptr<ChildProcess> child)
    : child_(std::move(child))
{
}

DeviceProcess::~DeviceProcess() = default;

std::unique_ptr<DeviceProcess> DeviceProcess::start(TwoDeviceWorld& world, Device& device)
{
    // Two engines would change the same folder and database at once. Checked first, so a refused
    // call has neither closed the database nor signed in.
    if (device.isRunning()) {
        throw std::logic_error("DeviceProcess::start: device " + device.name() + " runs in this process");
    }
    const auto& host = device.host();
    // The child may change the database: a later start here opens it afresh.
    if (const auto path = PersistenceManager::databasePath(host.databaseDirectory, world.userId())) {
        PersistenceManager::closeDatabase(*path);
    }

    // A sign-in of its own: renewing its tokens leaves this process's alone.
    const auto signIn = world.server().signIn(world.userId());
    // A key that is missing or of another type makes the child end with code 2. The delays travel
    // as bare counts and are read back as milliseconds.
    const nlohmann::json settings{
        {"parent", static_cast<long>(::getpid())},
        {"name", device.name()},
        {"account", world.userId()},
        {"root", host.root.string()},
        {"database", host.databaseDirectory.string()},
        {"restBaseURL", world.server().baseURL()},
        {"oauthBaseURL", world.server().oauthBaseURL()},
        {"websocketBaseURL", host.endpoints.websocketBaseURL},
        {"chunkSizeURL", host.endpoints.chunkSizeURL},
        {"caFile", host.endpoints.caFile ? host.endpoints.caFile->string() : std::string()},
        {"accessToken", signIn.accessToken},
        {"refreshToken", signIn.refreshToken},
        {"minimumFreeDiskSpace", host.minimumFreeDiskSpace},
        {"reconnectionDelayMs", host.reconnectionDelay.count()},
        {"syncLoopDelayMs", host.syncLoopDelay.count()},
    };

    // Counts the starts of this whole process, not those of one device, so no two starts share a
    // log: after "a-process-1.log", a start of device "b" writes "b-process-2.log".
    static std::atomic<int> started{0};
    const auto logFile =
        world.folder() / (device.name() + "-process-" + std::to_string(++started) + ".log");

    // The constructor is private, out of reach of std::make_unique. The test name must match the
    // one in KORVANA_DEVICE_PROCESS_CHILD_ENTRY.
    return std::unique_ptr<DeviceProcess>(
        new DeviceProcess(ChildProcess::start(deviceProcessVariable, settings.dump(), "DeviceProcessChild.DISABLED_Run",
                                              logFile, std::string(deviceProcessMarker))));
}

// ------------------------------------------------------------------- child

bool runDeviceProcessIfAsked()
{
    const auto text = childSettings(deviceProcessVariable);
    if (!text) {
        return false;
    }
    // With exceptions off, malformed text gives a discarded value, which is no object either, so
    // one check covers both cases.
    const auto settings = nlohmann::json::parse(*text, nullptr, false);
    if (!settings.is_object()) {
        childEnds(deviceProcessMarker, 2, "unreadable settings");
    }
    // Never destroyed: the process ends by a signal.
    std::unique_ptr<Device> device;
    try {
        // An engine started after the parent's end would have no test left to stop it.
        if (childParentGone(settings.at("parent").get<long>())) {
            childEnds(deviceProcessMarker, 3, "the parent has ended");
        }
        auto tokens = std::make_shared<api::testing::MemoryTokenStore>();
        tokens->write(settings.at("accessToken").get<std::string>(), api::TokenType::korvanaAccess);
        tokens->write(settings.at("refreshToken").get<std::string>(), api::TokenType::korvanaRefresh);
        const auto caFile = settings.at("caFile").get<std::string>();
        useSignedInService(settings.at("restBaseURL").get<std::string>(),
                           settings.at("oauthBaseURL").get<std::string>(), caFile, tokens);

        ServiceEndpoints endpoints;
        endpoints.websocketBaseURL = settings.at("websocketBaseURL").get<std::string>();
        endpoints.chunkSizeURL = settings.at("chunkSizeURL").get<std::string>();
        // Empty text stands for "no file"; the optional then stays unset, as it was in the parent.
        if (!caFile.empty()) {
            endpoints.caFile = caFile;
        }
        TestSyncHost host(settings.at("root").get<std::string>(), settings.at("database").get<std::string>(),
                          std::move(endpoints));
        // Set before the host is moved into the device, which takes it over as it is then.
        host.minimumFreeDiskSpace = settings.at("minimumFreeDiskSpace").get<std::int64_t>();
        host.reconnectionDelay = std::chrono::milliseconds(settings.at("reconnectionDelayMs").get<std::int64_t>());
        host.syncLoopDelay = std::chrono::milliseconds(settings.at("syncLoopDelayMs").get<std::int64_t>());
        device = std::make_unique<Device>(settings.at("name").get<std::string>(), std::move(host),
                                  settings.at("account").get<std::string>());
        if (!device->start()) {
            childEnds(deviceProcessMarker, 4, "the engine of " + device->name() + " did not start");
        }
        childSays(deviceProcessMarker, "the engine of " + device->name() + " runs on " + device->root().string());
    } catch (const std::exception& exception) {
        // Also catches what building or starting the device throws.
        childEnds(deviceProcessMarker, 2, std::string("bad settings: ") + exception.what());
    }
    platform::RunLoop::main().run();
    childEnds(deviceProcessMarker, 0, "the main loop ended");
}

} // namespace korvana::sync::testing
