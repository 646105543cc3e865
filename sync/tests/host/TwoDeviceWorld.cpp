/*
 * Builds a small world around one emulated account: two devices that sync it and a web client that
 * edits it over REST. Construction starts the service, stores a sign-in, points the process-wide
 * REST client at both and then makes the devices; destruction takes this down from the devices to
 * the server. Web calls pump the main loop while they wait, so work queued there goes on during an
 * edit or a listing. settle() compares each running device's folder with the tree listed from the
 * service, and differences() puts into words what still keeps them apart.
 */
#include "host/TwoDeviceWorld.h"

#include "support/APITestSupport.h"

#include <KorvanaAPI/KorvanaClientCredentials.h>
#include <KorvanaAPI/KorvanaAuthenticationEndPointProtocol.h>
#include <KorvanaAPI/TokenType.h>

#include <KorvanaPlatform/HttpPercentEncoding.h>
#include <KorvanaPlatform/HttpSessionConfiguration.h>
#include <KorvanaPlatform/RunLoop.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace korvana::sync::testing {

bool runMainLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    return platform::RunLoop::main().runUntil(predicate, timeout);
}
namespace {

using json = nlohmann::json;

/// Undoes the percent-encoding of the service's names and paths; a text whose
/// escapes do not decode stays as sent.
std::string serverPathDecoded(const std::string& text)
{
    return platform::percentDecode(text).value_or(text);
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "/a/b.txt" gives "/a". A slash at position 0, as in "/b.txt", needs its own case, since
    // substr(0, 0) would give an empty text and not the root.
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string query(const std::string& text)
{
    // Encodes slashes, spaces and ampersands too, so a name cannot end its query value early: "/a
    // b" becomes "%2Fa%20b".
    return channelEmulatorQueryValue(text);
}

} // namespace

void useSignedInService(const std::string& baseURL, const std::string& oauthBaseURL,
                        const std::filesystem::path& caFile, std::shared_ptr<api::testing::MemoryTokenStore> tokens)
{
    platform::HttpSessionConfiguration base;
    base.caFile = caFile;
    base.httpCookieStorage = nullptr;
    api::KorvanaManager::shared().resetHttpSessionManager(base);
    const auto credentials = api::KorvanaClientCredentials::builtIn();
    api::KorvanaManager::shared().setKorvanaConfig(std::make_shared<api::KorvanaConfig>(
        credentials.clientId, credentials.clientSecret, std::nullopt, baseURL,
        std::make_shared<api::KorvanaAuthenticationEndPoint>(oauthBaseURL + "/authorize"),
        std::make_shared<api::KorvanaAuthenticationEndPoint>(oauthBaseURL + "/token"),
        std::make_shared<api::KorvanaAuthenticationEndPoint>(oauthBaseURL + "/tokeninfo"),
        std::make_shared<api::KorvanaAuthenticationEndPoint>(oauthBaseURL + "/revoke")));
    // The world keeps its own pointer to the same store, which is how signInAgain() can later
    // replace the tokens this client uses.
    api::KorvanaManager::setTokenPersistenceDelegate(std::move(tokens));
}

TwoDeviceWorld::TwoDeviceWorld(emulator::EmulatorOptions options)
{
    // Replaces any data folder the caller set, so the service's files live and go with the world's
    // temporary folder.
    options.dataFolder = temp_.path() / "service";
    server_.start(options);
    userId_ = server_.addUser("alice");

    tokens_ = std::make_shared<api::testing::MemoryTokenStore>();
    // Writes through tokens_, so the store has to exist by now; it is filled before the REST
    // client gets it.
    signInAgain();
    useSignedInService(server_.baseURL(), server_.oauthBaseURL(), server_.certificateFile(), tokens_);

    // The web signs in on its own: what happens to the devices' tokens
    // leaves it alone.
    web_ = std::make_unique<ChannelEmulatorRestClient>(server_.baseURL(), server_.certificateFile(),
                                                       server_.issueToken(userId_));
    // makeDevice reads the server's URLs and userId_, so the server must be started and the user
    // added before this.
    a_ = makeDevice("A");
    b_ = makeDevice("B");
}

TwoDeviceWorld::~TwoDeviceWorld()
{
    // The devices go first, while the REST client and the server they use are still there. The
    // client outlives the world, so its configuration and token store are taken back before the
    // server stops. temp_ is the first member and therefore destroyed last, after everything that
    // has files in it.
    a_.reset();
    b_.reset();
    web_.reset();
    api::KorvanaManager::shared().setKorvanaConfig(nullptr);
    api::KorvanaManager::setTokenPersistenceDelegate({});
    api::testing::dropSessions();
    server_.stop();
}

std::unique_ptr<Device> TwoDeviceWorld::makeDevice(const std::string& name)
{
    ServiceEndpoints endpoints;
    endpoints.websocketBaseURL = server_.baseURL();
    endpoints.chunkSizeURL = server_.chunkSizeURL();
    endpoints.caFile = server_.certificateFile();
    // Device "A" gets "A/Korvana" as its root and "A/database" beside it, so the database files
    // are not inside the synced folder.
    TestSyncHost host(temp_.path() / name / "Korvana", temp_.path() / name / "database", endpoints);
    // Has to be set before the host is moved into the device on the next line.
    host.syncLoopDelay = syncLoopDelay;
    return std::make_unique<Device>(name, std::move(host), userId_);
}

std::optional<std::string> TwoDeviceWorld::storedToken(api::TokenType type) const
{
    return tokens_->read(type);
}

void TwoDeviceWorld::signInAgain()
{
    const auto signIn = server_.signIn(userId_);
    tokens_->write(signIn.accessToken, api::TokenType::korvanaAccess);
    tokens_->write(signIn.refreshToken, api::TokenType::korvanaRefresh);
}

// ------------------------------------------------------------------ the web

int TwoDeviceWorld::webWriteFile(const std::string& path, const std::string& content)
{
    // Whole seconds since the Unix epoch, so two writes within one second send the same mtime.
    const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // "/a/b.txt" goes out as dir=%2Fa&name=b.txt; on_exist=override is what lets a second write
    // replace the file.
    return web_
        ->call("POST",
               "file?dir=" + query(parentOf(path)) + "&name=" + query(nameOf(path)) +
                   "&on_exist=override&mtime=" + std::to_string(mtime),
               std::chrono::seconds(30), content)
        .first;
}

int TwoDeviceWorld::webMakeDirectory(const std::string& path)
{
    return web_->call("POST", "dir?path=" + query(path)).first;
}

std::string TwoDeviceWorld::itemType(const std::string& path)
{
    const auto [status, item] = web_->call("GET", "meta?path=" + query(path));
    // The body may be discarded JSON or lack the field, so each test makes the next one valid;
    // without them at() or get() could throw. The type returned becomes the first part of the
    // endpoint in the edits below, as in "dir/move".
    if (status != 200 || !item.is_object() || !item.contains("type") || !item.at("type").is_string()) {
        return {};
    }
    return item.at("type").get<std::string>();
}

int TwoDeviceWorld::webDelete(const std::string& path)
{
    const auto type = itemType(path);
    if (type.empty()) {
        // Without a type there is no endpoint to call, so the edit ends here and no DELETE is
        // sent. webMove and webRename do the same.
        return 404;
    }
    return web_->call("DELETE", type + "?path=" + query(path)).first;
}

int TwoDeviceWorld::webMove(const std::string& path, const std::string& toDirectory)
{
    const auto type = itemType(path);
    if (type.empty()) {
        return 404;
    }
    return web_->call("POST", type + "/move?src=" + query(path) + "&dst=" + query(toDirectory)).first;
}

int TwoDeviceWorld::webRename(const std::string& path, const std::string& newName)
{
    const auto type = itemType(path);
    if (type.empty()) {
        return 404;
    }
    return web_->call("POST", type + "/rename?path=" + query(path) + "&name=" + query(newName)).first;
}

FolderTree TwoDeviceWorld::serverTree()
{
    FolderTree tree;
    // Walks the account breadth first, one listing per directory. The root starts the queue but
    // gets no entry of its own.
    std::deque<std::string> directories{"/"};
    while (!directories.empty()) {
        const auto directory = directories.front();
        directories.pop_front();
        const auto [status, listing] = web_->call("GET", "dir?path=" + query(directory));
        if (status != 200 || !listing.is_object() || !listing.contains("members") ||
            !listing.at("members").is_array()) {
            // Records the failed listing as an entry and goes on with the other directories. The
            // odd key makes the comparison with a device fail and shows the HTTP status in the
            // differences, for example "<unreadable /a>" with "404".
            tree["<unreadable " + directory + ">"] = std::to_string(status);
            continue;
        }
        for (const auto& member : listing.at("members")) {
            if (!member.is_object() || !member.contains("path") || !member.at("path").is_string()) {
                continue;
            }
            const auto path = serverPathDecoded(member.at("path").get<std::string>());
            // Drops the leading slash, so "/a/b.txt" is keyed as "a/b.txt".
            const auto relative = path.substr(1);
            if (member.value("type", "") == "dir") {
                // No value marks a directory, which keeps it apart from an empty file, whose value
                // is an empty string.
                tree[relative] = std::nullopt;
                // Queues the decoded path, because query() encodes it again; an encoded "%20"
                // would go out as "%2520".
                directories.push_back(path);
            } else {
                // Reads the bytes from the emulator directly, not over REST.
                tree[relative] = server_.fileContent(userId_, path).value_or("<unreadable>");
            }
        }
    }
    return tree;
}

// ---------------------------------------------------------------- settling

bool TwoDeviceWorld::settle(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        // Stays at 1 ms or more, so a deadline that passes between the loop's test and this call
        // does not produce a zero or negative timeout.
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    while (std::chrono::steady_clock::now() < deadline) {
        bool quiet = true;
        for (Device* device : {a_.get(), b_.get()}) {
            if (device->isRunning() && !device->quiet(left())) {
                quiet = false;
            }
        }
        // Each wait was given all the time still left, so one that failed ends the settling.
        if (!quiet) {
            return false;
        }
        const auto server = serverTree();
        bool equal = true;
        for (Device* device : {a_.get(), b_.get()}) {
            // Stopped devices are passed over, so with both stopped the first round returns true.
            if (device->isRunning() && device->tree() != server) {
                equal = false;
            }
        }
        // Both quiet and equal to the account, and still quiet afterwards:
        // nothing was on its way while the trees were read.
        if (equal && (!a_->isRunning() || a_->isQuiet()) && (!b_->isRunning() || b_->isQuiet())) {
            return true;
        }
        // Something is still on its way (a doorbell, a held-back loop run):
        // look again; reading the account's tree pumps the main loop.
    }
    // Also reached at once, without looking at any device, when the timeout is zero or negative.
    return false;
}

std::string TwoDeviceWorld::differences()
{
    std::string out;
    // A new listing, which may already differ from the one settle() compared last.
    const auto server = serverTree();
    for (Device* device : {a_.get(), b_.get()}) {
        if (!device->isRunning()) {
            continue;
        }
        out += treeDifferences(device->tree(), device->name(), server, "the server");
        // Reported even when the trees agree, since a device that is equal but still busy keeps
        // settle() from succeeding too.
        if (const auto busy = device->busyReason(); !busy.empty()) {
            out += device->name() + " is busy: " + busy + "\n";
        }
    }
    return out;
}

} // namespace korvana::sync::testing
