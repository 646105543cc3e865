// The upload manager of a process killed (SIGKILL) while a chunk is on its
// way, and the manager of the next start reading the account's
// "upload.queue": every file reaches the server whole, no data copy stays in
// the upload folder, and only the chunk whose answer never came goes twice.

#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>

#include <support/FakeReachability.h>

#include "host/ChildProcess.h"
#include "host/TwoDeviceWorld.h"
#include "support/EmulatorFixture.h"

#include <KorvanaEmulator/HeldAnswer.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/TokenType.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvana::business {
namespace {

namespace fs = std::filesystem;

/// The variable that makes a start of this program the uploading child: its
/// settings as JSON.
constexpr std::string_view uploadProcessVariable = "KORVANA_UPLOAD_PROCESS";
constexpr std::string_view uploadProcessMarker = "upload process";
constexpr std::uint64_t killedUploadChunk = 5242880;

/// The names in the upload folder other than "upload.queue".
std::vector<std::string> leftBesideTheQueueFile(const fs::path& uploads)
{
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(uploads)) {
        if (entry.path().filename() != "upload.queue") {
            left.push_back(entry.path().filename().string());
        }
    }
    return left;
}

/// What the application builds for its "App Uploads" manager, over the
/// process's REST client, with the account's upload folder.
struct UploadStack {
    explicit UploadStack(const fs::path& uploads)
    {
        auto apiManager =
            std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        connectivity = KorvanaConnectivityManager::create(std::make_shared<api::KorvanaConnectivityManager>(
            std::make_shared<testing::FakeReachability>()));
        auto facade = std::make_shared<KorvanaAPIFacade>(connectivity, std::make_shared<OnlineAPIFacade>(apiManager),
                                                         std::make_shared<OfflineAPIFacade>(apiManager));
        KorvanaUploadPackage::setConnectivityManager(connectivity);
        manager = KvUploadManager::make(UploadManagerConfiguration::appUploads(false), facade, connectivity,
                                        std::make_shared<KvQuotaManager>(facade),
                                        [uploads] { return std::optional<fs::path>(uploads); });
    }

    std::shared_ptr<KorvanaConnectivityManager> connectivity;
    std::shared_ptr<KvUploadManager> manager;
};

std::string readWhole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The upload folder the saved items of "upload.queue" are read against.
struct KilledUploadFolder final : UploadDirectoryProvider {
    fs::path path;
    std::optional<fs::path> fileUploadDirectoryURL() const override { return path; }
};

/// The child: signs in with its own tokens, copies each source file into the
/// upload folder as the application does, queues one package per file and
/// runs its main loop until it is killed.
[[noreturn]] void runUploadProcess(const std::string& text)
{
    const auto fail = [](int status, const std::string& why) {
        sync::testing::childEnds(uploadProcessMarker, status, why);
    };
    const auto settings = nlohmann::json::parse(text, nullptr, false);
    if (!settings.is_object()) {
        fail(2, "unreadable settings");
    }
    // Never destroyed: the process ends by a signal.
    UploadStack* stack = nullptr;
    try {
        if (sync::testing::childParentGone(settings.at("parent").get<long>())) {
            fail(3, "the parent has ended");
        }
        auto tokens = std::make_shared<api::testing::MemoryTokenStore>();
        tokens->write(settings.at("accessToken").get<std::string>(), api::TokenType::korvanaAccess);
        tokens->write(settings.at("refreshToken").get<std::string>(), api::TokenType::korvanaRefresh);
        sync::testing::useSignedInService(settings.at("restBaseURL").get<std::string>(),
                                          settings.at("oauthBaseURL").get<std::string>(),
                                          settings.at("caFile").get<std::string>(), tokens);
        const fs::path uploads = settings.at("uploads").get<std::string>();
        const fs::path sources = settings.at("sources").get<std::string>();
        stack = new UploadStack(uploads);
        for (const auto& name : settings.at("files")) {
            const auto copy = uploads / ("copy-" + name.get<std::string>());
            fs::copy_file(sources / name.get<std::string>(), copy);
            CommonUploadInfo info;
            info.uploadModificationDate = std::chrono::system_clock::now();
            const auto package = KorvanaUploadPackage::make(
                {UploadItem::make(copy, uploads, name.get<std::string>(), false, UploadStatus::planned())}, info,
                KorvanaUploadDestination("/", BusinessTokenScope::userSpace()), stack->manager, stack->connectivity);
            if (!stack->manager->add(package, UploadPriority::high)) {
                fail(4, "cannot queue " + name.get<std::string>());
            }
        }
        sync::testing::childSays(uploadProcessMarker, "queued " + std::to_string(settings.at("files").size()) +
                                                          " packages in " + uploads.string());
    } catch (const std::exception& exception) {
        fail(2, std::string("bad settings: ") + exception.what());
    }
    platform::RunLoop::main().run();
    sync::testing::childEnds(uploadProcessMarker, 0, "the main loop ended");
}

TEST(UploadProcessChild, DISABLED_Run)
{
    const auto settings = sync::testing::childSettings(uploadProcessVariable);
    if (!settings) {
        GTEST_SKIP() << "runs only as the child the upload process test starts";
    }
    runUploadProcess(*settings);
}

std::string killedUploadBytes(std::size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<char>((index * 167 + static_cast<std::size_t>(seed) * 31 + index / 4096) % 253);
    }
    return bytes;
}

class UploadProcessKillTest : public api::testing::EmulatorFixture {
protected:
    /// Starts the uploading child, signed in as the test's user, on the
    /// files of `sources` named in `order`.
    std::unique_ptr<sync::testing::ChildProcess> startChild(const emulator::EmulatorServer::SignIn& signIn, const fs::path& uploads,
                                                            const fs::path& sources, const nlohmann::json& order)
    {
        const nlohmann::json settings{
            {"parent", static_cast<long>(::getpid())},
            {"restBaseURL", server.baseURL()},
            {"oauthBaseURL", server.oauthBaseURL()},
            {"caFile", server.certificateFile().string()},
            {"accessToken", signIn.accessToken},
            {"refreshToken", signIn.refreshToken},
            {"uploads", uploads.string()},
            {"sources", sources.string()},
            {"files", order},
        };
        return sync::testing::ChildProcess::start(uploadProcessVariable, settings.dump(),
                                                  "UploadProcessChild.DISABLED_Run", folder / "child.log",
                                                  std::string(uploadProcessMarker));
    }
};

TEST_F(UploadProcessKillTest, aQueueKilledMidChunkIsFinishedByTheNextStartSendingOnlyThatChunkAgain)
{
    const auto sources = folder / "sources";
    const auto uploads = folder / "Uploads";
    fs::create_directories(sources);
    fs::create_directories(uploads);
    // One big file first, so it holds one of the three slots throughout; the
    // small ones go through the other two, one chunk each.
    std::map<std::string, std::string> files;
    nlohmann::json order = nlohmann::json::array();
    const auto source = [&](const std::string& name, std::string bytes) {
        std::ofstream(sources / name, std::ios::binary) << bytes;
        files.emplace(name, std::move(bytes));
        order.push_back(name);
    };
    source("big.bin", killedUploadBytes(100 * 1048576, 0));
    for (int index = 1; index < 20; ++index) {
        source("small-" + std::to_string(index) + ".bin", killedUploadBytes(1000 * index + 7, index));
    }
    std::size_t chunks = 0;
    for (const auto& [name, bytes] : files) {
        chunks += (bytes.size() + killedUploadChunk - 1) / killedUploadChunk;
    }

    // The big file's second chunk lands on the server, whose answer (and
    // thread: nothing else is served meanwhile) is held until the child has
    // been killed.
    const auto held = std::make_shared<emulator::HeldAnswer>();
    const auto bigSizeAtHold = std::make_shared<std::atomic<std::size_t>>(0);
    emulator::FaultRule hold;
    hold.method = "PATCH";
    hold.pathPattern = "file";
    hold.afterServing = [this, held, bigSizeAtHold] {
        if (bigSizeAtHold->load() != 0) {
            return;
        }
        const auto big = server.fileContent(userId, "/big.bin");
        if (big && big->size() == 2 * killedUploadChunk) {
            bigSizeAtHold->store(big->size());
            held->hold();
        }
    };
    server.injectFault(hold);

    const auto signIn = server.signIn(userId);
    auto child = startChild(signIn, uploads, sources, order);
    ASSERT_TRUE(child->waitUntil([&] { return held->arrived(); }, std::chrono::seconds(120))) << child->log();

    // The child has stored every answer it got: each file the server has is
    // in "upload.queue" with its identifier and the server's size as its
    // confirmed offset, the big file one chunk short of the server's.
    KilledUploadFolder provider;
    provider.path = uploads;
    std::string lastText;
    const auto savedAsServed = [&] {
        auto text = readWhole(uploads / "upload.queue");
        if (text == lastText) {
            return false;
        }
        lastText = std::move(text);
        const auto saved = decodeUploadQueueFile(lastText, &provider);
        if (!saved) {
            return false;
        }
        std::size_t items = 0;
        for (const auto& [priority, records] : *saved) {
            for (const auto& record : records) {
                for (const auto& item : record.items) {
                    ++items;
                    const auto name = item->name();
                    std::optional<std::size_t> onServer;
                    if (name == "big.bin") {
                        onServer = bigSizeAtHold->load() - killedUploadChunk;
                    } else if (const auto content = server.fileContent(userId, "/" + name)) {
                        onServer = content->size();
                    }
                    if (item->fileIdentifier().has_value() != onServer.has_value() ||
                        (onServer && item->progress().completedUnitCount() != *onServer)) {
                        return false;
                    }
                }
            }
        }
        return items == files.size();
    };
    ASSERT_TRUE(child->waitUntil(savedAsServed, std::chrono::seconds(60))) << child->log() << lastText;
    child->kill();
    EXPECT_EQ(child->ending(), "killed by signal 9") << child->log();
    const auto patchesAtKill = server.callCount("PATCH", "file");
    const auto createsAtKill = server.callCount("POST", "file");

    // What the child had sent after the held chunk is refused once the
    // server goes on: its sign-in has ended with it.
    server.endSignIn(signIn.refreshToken);
    held->release();
    server.clearFaults();
    ASSERT_TRUE(put("after-the-child.txt", "x").has_value());
    const auto patchesBefore = server.callCount("PATCH", "file");
    const auto createsBefore = server.callCount("POST", "file");

    // The next start: the account's manager reads the queue and goes on.
    UploadStack next(uploads);
    ASSERT_TRUE(next.manager->loadQueue(uploads / "upload.queue").has_value());
    const auto queued = next.manager->queue();
    ASSERT_EQ(queued.size(), files.size());
    const auto describe = [&] {
        std::string text;
        for (const auto& upload : queued) {
            text += upload->debugDescription() + "\n";
        }
        return text;
    };
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
            return std::ranges::all_of(queued, [](const auto& upload) {
                return upload->status() == UploadStatus::completed();
            });
        },
        std::chrono::seconds(120)))
        << describe();
    for (const auto& [name, bytes] : files) {
        const auto content = server.fileContent(userId, "/" + name);
        ASSERT_TRUE(content.has_value()) << name;
        EXPECT_TRUE(*content == bytes) << name << ": " << content->size() << " bytes of " << bytes.size();
    }
    EXPECT_EQ(patchesAtKill + (server.callCount("PATCH", "file") - patchesBefore), chunks + 1)
        << "only the chunk whose answer was held goes twice";
    EXPECT_EQ(createsAtKill + (server.callCount("POST", "file") - createsBefore), files.size())
        << "every file is created once";
    // A data copy goes once the queue file records its item's end. An item
    // shows its end before it hands its copy in (which asks for that write),
    // so the last ones may still be on their way to a write.
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return !next.manager->queueWritePending() && leftBesideTheQueueFile(uploads).empty(); },
        std::chrono::seconds(30)));
    EXPECT_EQ(leftBesideTheQueueFile(uploads), std::vector<std::string>{}) << "left in the upload folder";
}

TEST_F(UploadProcessKillTest, aCreateWhoseAnswerNeverCameIsContinuedIntoItsFileByTheNextStart)
{
    const auto sources = folder / "sources";
    const auto uploads = folder / "Uploads";
    fs::create_directories(sources);
    fs::create_directories(uploads);
    const auto bytes = killedUploadBytes(killedUploadChunk + 4099, 3);
    std::ofstream(sources / "created.bin", std::ios::binary) << bytes;

    // The server creates the file; its answer (and thread) is held until the
    // child that sent the create has been killed.
    const auto held = std::make_shared<emulator::HeldAnswer>();
    emulator::FaultRule hold;
    hold.method = "POST";
    hold.pathPattern = "file";
    hold.times = 1;
    hold.afterServing = [held] { held->hold(); };
    server.injectFault(hold);
    const auto signIn = server.signIn(userId);
    auto child = startChild(signIn, uploads, sources, nlohmann::json::array({"created.bin"}));
    ASSERT_TRUE(child->waitUntil([&] { return held->arrived(); }, std::chrono::seconds(120))) << child->log();

    // The queue file says the create went out.
    KilledUploadFolder provider;
    provider.path = uploads;
    const auto createRecorded = [&] {
        const auto saved = decodeUploadQueueFile(readWhole(uploads / "upload.queue"), &provider);
        return saved && saved->size() == 3 && (*saved)[1].second.size() == 1 &&
               (*saved)[1].second.front().items.front()->createSent();
    };
    ASSERT_TRUE(child->waitUntil(createRecorded, std::chrono::seconds(60))) << child->log();
    child->kill();
    EXPECT_EQ(child->ending(), "killed by signal 9") << child->log();
    server.endSignIn(signIn.refreshToken);
    held->release();
    server.clearFaults();
    ASSERT_EQ(server.fileContent(userId, "/created.bin"), std::string()) << "the create reached the server";

    UploadStack next(uploads);
    ASSERT_TRUE(next.manager->loadQueue(uploads / "upload.queue").has_value());
    const auto queued = next.manager->queue();
    ASSERT_EQ(queued.size(), 1U);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return queued.front()->status().isFinished(); },
                                                   std::chrono::seconds(120)));
    EXPECT_EQ(queued.front()->status(), UploadStatus::completed()) << queued.front()->debugDescription();
    EXPECT_EQ(server.fileContent(userId, "/created.bin"), bytes);
    EXPECT_EQ(server.callCount("PATCH", "file"), 2U);
    // The data copy goes, and so does the temporary file of a save the kill
    // cut short.
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return !next.manager->queueWritePending() && leftBesideTheQueueFile(uploads).empty(); },
        std::chrono::seconds(30)));
    EXPECT_EQ(leftBesideTheQueueFile(uploads), std::vector<std::string>{}) << "left in the upload folder";
}

} // namespace
} // namespace korvana::business
