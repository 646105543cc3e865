// A local change on its way to the service emulator: the real listener, its
// request queue and API communicator, and the application's sync
// communicator over the REST client. The engine's upload manager is not
// built yet; a stand-in that sends the whole file through that communicator,
// replacing the server's copy, takes its place.

#include "host/HostSyncAPICommunicator.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalChangesListenerImplementation.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/Clock.h>

#include <gtest/gtest.h>

#include <chrono>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

/// Sends the whole file in one request, asking the server to replace its copy.
class WholeFileUploader final : public Uploader {
public:
    // The parent identifier is fixed for the uploader's whole life and used for each upload, so it
    // fits only files that lie directly in that one remote folder.
    WholeFileUploader(std::shared_ptr<SyncAPICommunicatorImplementation> engine, fs::path root,
                      std::string parentRemoteIdentifier)
        : engine_(std::move(engine))
        , root_(std::move(root))
        , parentRemoteIdentifier_(std::move(parentRemoteIdentifier))
    {
    }

    // Ignores the priority and sends at once. The handler gets its answer either before this
    // returns, when no upload description can be made, or later from the engine's callback.
    void uploadFile(std::shared_ptr<LocalFileContainer> localFileContainer, UploadPriority,
                    UploadCompletion completionHandler) override
    {
        // May refer into the container, so all that is needed from it is read before the container
        // is moved into the engine call below.
        const LocalItem& item = localFileContainer->item();
        const auto size = static_cast<std::uint64_t>(item.size().value_or(0));
        auto upload = NewLocalItemUploadInfo::make(item.url(root_), size, size,
                                                   LocalItemParentUploadInfo::pid(parentRemoteIdentifier_),
                                                   item.modificationTime());
        if (!upload) {
            completionHandler(std::unexpected(SyncResolverError::from(upload.error())));
            return;
        }
        // Counted only after the description was made, so the number is that of requests handed to
        // the engine, whether or not they succeed.
        ++started;
        engine_->uploadFile(*upload, std::move(localFileContainer), SyncItemExistBehavior::override,
                            [completionHandler = std::move(completionHandler)](
                                common::Result<SyncAPICommunicator::ItemPointer, SyncResolverError> result) {
                                if (!result) {
                                    completionHandler(std::unexpected(std::move(result).error()));
                                    return;
                                }
                                // Success carries a null container: the item the server answered
                                // with is not passed on, and the tests look at the server's
                                // content instead.
                                completionHandler(std::shared_ptr<RemoteFileContainer>());
                            });
    }
    // Nothing is tracked here: cancelling has no effect, and the queries below answer no or empty
    // even while a request is under way.
    void cancelUpload(const ItemIdentifier&) override {}
    bool isUploading() const override { return false; }
    std::vector<ItemIdentifier> uploadingOrQueuedItems() const override { return {}; }
    bool isCreating(const std::string&, const std::string&) const override { return false; }
    bool isUploading(const ItemIdentifier&) const override { return false; }
    void cancelAll() override {}

    std::atomic<int> started{0};

private:
    std::shared_ptr<SyncAPICommunicatorImplementation> engine_;
    fs::path root_;
    std::string parentRemoteIdentifier_;
};

class LocalChangesAgainstEmulatorTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        std::optional<SyncAPICommunicator::ItemWithHashPointer> home;
        // A failed assertion in the callback leaves only the callback. The home item then stays
        // empty, and the wait below is what ends the set-up.
        host->itemMetadata(SyncAPIItemIdentifier::path(""), [&](auto result) {
            ASSERT_TRUE(result.has_value()) << result.error().description();
            home = *result;
        });
        ASSERT_TRUE(pumpUntil([&] { return home.has_value(); }));
        world->storeLinked(world->root, **home);

        // The server's home folder becomes the parent of each upload. This matches
        // saveAndWaitForServer, which writes directly under the local root and looks for "/" plus
        // the name.
        uploader = std::make_shared<WholeFileUploader>(world->engine, world->root, (*home)->remoteIdentifier());
        SyncDependencies dependencies;
        dependencies.persistenceManager = world->persistence;
        dependencies.syncStatusDelegate = world->status;
        dependencies.syncAPICommunicator = world->engine;
        dependencies.uploader = uploader;
        dependencies.downloader = std::make_shared<FakeDownloader>();
        LocalChangesListenerImplementation::Collaborators collaborators;
        collaborators.selectiveSyncHandler = world->selective;
        collaborators.syncDependencies = dependencies;
        collaborators.syncTaskDelegate = world->task;
        collaborators.hashUpdaterScheduler = world->hashes;
        // Unlike the ignore decider below, which is the real one, the checker is a test double.
        collaborators.localChangesChecker = std::make_shared<CountingChecker>();
        collaborators.localItemIgnoreDecider =
            std::make_shared<KvLocalItemIgnoreDecider>(world->status, world->root, world->persistence);
        collaborators.fileContentHashProviderScheduler = world->hashes;
        collaborators.clock = clock;
        // The 100 ms is the step by which saveAndWaitForServer advances the manual clock on each
        // poll; the two belong together.
        listener = LocalChangesListenerImplementation::create(100ms, 2s, world->root, collaborators);
    }

    void TearDown() override
    {
        // The listener goes first because it was built from the world's parts, then the world, and
        // the emulator's own fixture last.
        listener.reset();
        world.reset();
        EmulatorFixture::TearDown();
    }

    /// Reports a save of `content` at `when` and waits until the server holds
    /// `expected` at `path` (or the deadline passes).
    bool saveAndWaitForServer(const std::string& name, const std::string& content, common::Date when)
    {
        // The order matters: writing sets the modification time to now, so the wanted time is set
        // afterwards, and the listener is told only once both are in place.
        writeFile(world->root / name, content);
        EXPECT_TRUE(url_helpers::setContentModificationDate(world->root / name, when));
        listener->fileAddedOrUpdated(world->root / name);
        // Time stands still unless it is advanced here, so a wait without the advance would never
        // see the queue's delay pass. Advancing on each poll also covers a delay that starts only
        // after an earlier poll.
        return pumpUntil([&] {
            clock->advance(100ms); // the request queue's delay
            return server.fileContent(userId, "/" + name) == content;
        });
    }

    std::shared_ptr<HostSyncAPICommunicator> host = std::make_shared<HostSyncAPICommunicator>();
    std::unique_ptr<RemoteOpsWorld> world;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<WholeFileUploader> uploader;
    std::shared_ptr<LocalChangesListenerImplementation> listener;
};

TEST_F(LocalChangesAgainstEmulatorTest, TheServerHoldsASecondSaveMadeWithinTheSameSecond)
{
    const common::Date second(std::chrono::seconds(1'700'000'000));
    // Returns once the server holds this text, so the second save meets a finished copy on the
    // server and cannot be merged with the first one while it waits in the queue.
    ASSERT_TRUE(saveAndWaitForServer("notes.txt", "version one", second + 100ms));
    // Same size, same whole second: only the exact local time tells.
    ASSERT_TRUE(saveAndWaitForServer("notes.txt", "version two", second + 700ms));
    // One upload for each save: the many clock steps taken while polling sent nothing twice.
    EXPECT_EQ(uploader->started.load(), 2);
}

} // namespace
} // namespace korvana::sync
