#pragma once

// Two devices of one user on one in-process service emulator (TLS on
// loopback), and the web: edits made through the service's REST API, as a
// browser would make them. The application's REST client is pointed at the
// emulator for the world's lifetime (it is process-wide: one world at a time).
//
// Both devices share the process-wide state of the engine (the content-hash
// queue that `tearDown` cancels among it): restart one only while the other
// is quiet.

#include "host/Device.h"
#include "support/ChannelEmulatorRest.h"
#include "support/TempFolder.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {
enum class TokenType;
namespace testing {
class MemoryTokenStore;
}
} // namespace korvana::api

namespace korvana::sync::testing {

/// Runs the main loop until `predicate` holds; false when `timeout` passed first.
bool runMainLoopUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// Points the process's REST client at the service at `baseURL` as the
/// application configures it after the user signed in: `caFile` is trusted,
/// the OAuth2 server at `oauthBaseURL` renews refused tokens and `tokens`
/// keeps them (it holds the sign-in's access and refresh tokens).
void useSignedInService(const std::string& baseURL, const std::string& oauthBaseURL,
                        const std::filesystem::path& caFile, std::shared_ptr<api::testing::MemoryTokenStore> tokens);

class TwoDeviceWorld {
public:
    /// The devices hold a repeated loop run back this long instead of the
    /// engine's 5 s: the tests wait for what the loops do, not for their
    /// pacing, which the debouncer's own tests check on a manual clock.
    static constexpr std::chrono::milliseconds syncLoopDelay{1000};

    /// Starts the emulator with one user and points the REST client at it;
    /// the devices are made but not started. Throws std::runtime_error when
    /// the emulator cannot start.
    explicit TwoDeviceWorld(emulator::EmulatorOptions options = {});
    ~TwoDeviceWorld();
    TwoDeviceWorld(const TwoDeviceWorld&) = delete;
    TwoDeviceWorld& operator=(const TwoDeviceWorld&) = delete;

    Device& a() { return *a_; }
    Device& b() { return *b_; }
    emulator::EmulatorServer& server() { return server_; }
    const std::string& userId() const { return userId_; }
    ChannelEmulatorRestClient& web() { return *web_; }
    const std::filesystem::path& folder() const { return temp_.path(); }
    /// The devices' stored token of that type (they share the process's REST
    /// client, signed in with an access and a refresh token).
    std::optional<std::string> storedToken(api::TokenType type) const;
    /// The user signs in again: fresh access and refresh tokens are stored.
    void signInAgain();

    // Web edits; each returns the HTTP status (0: no answer). Paths are
    // absolute in the account ("/a/b.txt").
    /// Creates or replaces the file.
    int webWriteFile(const std::string& path, const std::string& content);
    int webMakeDirectory(const std::string& path);
    int webDelete(const std::string& path);
    /// Moves the item into the directory `toDirectory`.
    int webMove(const std::string& path, const std::string& toDirectory);
    int webRename(const std::string& path, const std::string& newName);

    /// The account's tree, as the devices' trees are listed.
    FolderTree serverTree();

    /// Waits until every started device is quiet and its folder equals the
    /// account's tree byte for byte.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(90));
    /// Where the started devices and the account differ, and what a device
    /// still waits for (for messages).
    std::string differences();

private:
    std::unique_ptr<Device> makeDevice(const std::string& name);
    std::string itemType(const std::string& path);

    TempFolder temp_;
    emulator::EmulatorServer server_;
    std::string userId_;
    std::shared_ptr<api::testing::MemoryTokenStore> tokens_;
    std::unique_ptr<ChannelEmulatorRestClient> web_;
    std::unique_ptr<Device> a_;
    std::unique_ptr<Device> b_;
};

} // namespace korvana::sync::testing
