// The file-manager badges over the real sync engine: the program's business
// facade signed in to the service emulator, its engine syncing a real sync
// folder watched by the folder's observer, the application's badge servers
// answering from the engine (`AppServer::itemStatusFrom`) and pushing what
// it reports (`BadgeStatusRelay`), the badge extension program in a process
// of its own and the Nautilus plugin loaded here as the file manager loads it.

#include "BadgesSession.h"

#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/BadgeStatusRelay.h>
#include <KorvanaAppCore/CommServer.h>
#include <KorvanaAppCore/LocalFSObserver.h>
#include <KorvanaAppCore/SyncFolderPaths.h>

#include "support/ShellFacadeFixture.h"

#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/KvBusinessSyncFacade.h>
#include <KorvanaBusiness/SyncFacadeConfiguration.h>
#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaEmulator/HeldAnswer.h>
#include <KorvanaEmulator/ItemFlags.h>
#include <KorvanaSync/core/SyncFacade.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>

#include "host/Device.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using korvana::nautilus::testing::emblemOf;
using korvana::nautilus::testing::FileHandle;
using korvana::nautilus::testing::glibURL;
using korvana::sync::KvItemSyncStatus;
namespace fs = std::filesystem;

/// The sync controller's place as the engine's status delegate and the
/// observer's delegate, as far as the badges go: item statuses go through
/// the application's relay; names ending in ".tmp" are ignored (one of the
/// controller's ignore rules); every server directory is an ordinary one in
/// the user's area.
class SyncControllerStandIn final : public korvana::sync::SyncStatusDelegate,
                                    public korvana::app::LocalFSObserverDelegate {
public:
    explicit SyncControllerStandIn(std::shared_ptr<korvana::app::CommServer> commServer)
        : relay_(std::move(commServer))
    {
    }

    void itemStatusChanged(const URL& atURL, KvItemSyncStatus itemSyncStatusCase) override
    {
        relay_.itemStatusChanged(atURL, itemSyncStatusCase);
    }
    void syncStatusChanged(const korvana::sync::SyncStatus&) override {}
    bool shouldIgnoreItem(const URL& atURL) override { return atURL.extension() == ".tmp"; }
    bool isRegularRemoteDirectory(const std::string&, const std::string&) override { return true; }
    bool isRemotePathInUserArea(const std::string&, const std::string&) override { return true; }
    void syncEventOccurred(const korvana::sync::SyncEvent&) override {}
    void rootFolderMoved() override {}

private:
    const korvana::app::BadgeStatusRelay relay_;
};

using korvana::emulator::HeldAnswer;

class BadgesOverTheEngine : public korvana::app::testing::ShellFacadeFixture {
protected:
    // The program's one settings suite: the extension reads it too.
    BadgesOverTheEngine() { inputs.appGroupIdentifier = KORVANA_APP_GROUP_IDENTIFIER; }

    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        syncRoot_ = folder / "root";
        syncFolder_ = syncRoot_ / "ORVEX Korvana";
        session_.emplace(folder / "config");
    }

    void TearDown() override
    {
        upload_->release();
        if (observer_) {
            observer_->stopObserving();
        }
        session_.reset();
        if (const auto korvana = std::dynamic_pointer_cast<korvana::business::KorvanaFacade>(facade)) {
            korvana->components()->stopSync();
        }
        korvana::sync::testing::drainEngineQueues();
        appServer_.reset();
        commServer_.reset();
        ShellFacadeFixture::TearDown();
    }

    /// The account signed in and connected, the sync root set and the
    /// application's badge servers serving.
    void startApplication()
    {
        storeTokens();
        std::optional<korvana::business::BusinessResult<void>> connected;
        facade->connectAPI(korvana::business::ConnectAPIOptions::all(),
                           [&](korvana::business::BusinessResult<void> result) { connected = std::move(result); });
        ASSERT_TRUE(korvana::nautilus::testing::runUntil([&] { return connected.has_value(); }, 60s));
        ASSERT_TRUE(*connected) << connected->error().description();

        facade->settings()->setSyncRoot(syncRoot_.string());
        facade->settings()->setFinderExtensionElected(true);
        fs::create_directories(syncFolder_);
        const auto syncFolder = korvana::app::SyncFolderPaths(facade->settings()).syncFolderPathProvider();
        ASSERT_EQ(syncFolder(), syncFolder_);
        auto servers = korvana::nautilus::testing::serveBadges(
            korvana::app::AppServer::itemStatusFrom([weak = std::weak_ptr(facade)] { return weak.lock(); }),
            syncFolder);
        appServer_ = std::move(servers.appServer);
        commServer_ = std::move(servers.commServer);
    }

    /// The production engine on the sync folder, reporting to the stand-in,
    /// fed by the folder's observer and listening to the server.
    void startSync()
    {
        controller_ = std::make_shared<SyncControllerStandIn>(commServer_);
        const korvana::business::SyncFacadeConfiguration configuration(
            server.baseURL(), syncFolder_, controller_, "-conflict", server.chunkSizeURL(), 0);
        // The test only adds the emulator's certificate to what the engine
        // trusts and shortens the hold-back of repeated loop runs.
        const korvana::business::SyncEngineFactory engines =
            [caFile = server.certificateFile()](korvana::sync::SyncFacadeDependencies dependencies, auto delegate,
                                                auto communicator, auto allower, const std::string& accountID) {
                dependencies.trustedCertificatesFile = caFile;
                dependencies.syncLoopDelay = 200ms;
                return korvana::business::defaultSyncEngineFactory()(std::move(dependencies), std::move(delegate),
                                                                    std::move(communicator), std::move(allower),
                                                                    accountID);
            };
        const auto setUp = facade->setupSync(engines, configuration);
        ASSERT_TRUE(setUp) << setUp.error().description();
        const auto korvana = std::dynamic_pointer_cast<korvana::business::KorvanaFacade>(facade);
        ASSERT_TRUE(korvana);
        const auto sync = korvana->components()->syncFacade();
        ASSERT_TRUE(sync);
        observer_ = korvana::app::LocalFSObserver::observeSyncFolder(syncFolder_.string(), sync->syncFacade(),
                                                                      controller_);
        ASSERT_TRUE(observer_);
        sync->listenForRemoteChanges();
    }

    /// Updates the file now and then each time the plugin is told it
    /// changed, until its emblem is `emblem`: once the extension knows an
    /// item, only a push from the application changes what it answers.
    bool emblemBecomes(FileHandle& file, const std::string& emblem)
    {
        return session_->emblemBecomes(file, {emblem});
    }

    // In the emulator fixture's folder, known from its set-up on.
    fs::path syncRoot_;
    fs::path syncFolder_;
    std::optional<korvana::nautilus::testing::BadgesSession> session_;
    std::shared_ptr<korvana::app::AppServer> appServer_;
    std::shared_ptr<korvana::app::CommServer> commServer_;
    std::shared_ptr<SyncControllerStandIn> controller_;
    std::shared_ptr<korvana::app::LocalFSObserver> observer_;
    std::shared_ptr<HeldAnswer> upload_ = std::make_shared<HeldAnswer>();
};

TEST_F(BadgesOverTheEngine, ANewFileGoesSyncingThenSyncedAndServerAndIgnoredItemsGetTheirBadges)
{
    // A folder on the server this account may read but not write.
    ASSERT_EQ(server.addDirectories(userId, "/", "Team", 1), 1U);
    ASSERT_EQ(server.addFiles(userId, "/Team0", {{"kept.txt", "kept on the server"}}, 1'600'000'000), 1U);
    server.setItemFlags(userId, "/Team0", korvana::emulator::ItemFlags{.readable = true, .writable = false});

    startApplication();
    ASSERT_FALSE(HasFatalFailure());
    session_->startExtension(*commServer_);
    ASSERT_FALSE(HasFatalFailure());
    session_->startPlugin(syncFolder_);
    ASSERT_FALSE(HasFatalFailure());
    startSync();
    ASSERT_FALSE(HasFatalFailure());

    // The read-only server folder and its file arrive synced: the engine
    // derives no read-only status of its own.
    const fs::path team = syncFolder_ / "Team0";
    ASSERT_TRUE(korvana::nautilus::testing::runUntil([&] { return fs::exists(team / "kept.txt"); }, 120s))
        << "the server's folder did not arrive";
    FileHandle teamFolder(glibURL(team), true);
    FileHandle keptFile(glibURL(team / "kept.txt"));
    EXPECT_TRUE(emblemBecomes(teamFolder, emblemOf("synced")));
    EXPECT_TRUE(emblemBecomes(keptFile, emblemOf("synced")));

    // A new file: "syncing" while its upload's answer is held, then "synced"
    // once the engine has it on the server and pushes the change.
    server.injectFault({.method = "POST",
                        .pathPattern = "file",
                        .times = 1,
                        .afterServing = [held = upload_] { held->hold(); }});
    const fs::path notes = syncFolder_ / "notes.txt";
    std::ofstream(notes) << "written here";
    ASSERT_TRUE(korvana::nautilus::testing::runUntil([&] { return upload_->arrived(); }, 120s))
        << "the upload never reached the server";
    FileHandle notesFile(glibURL(notes));
    EXPECT_EQ(session_->firstUpdate(notesFile), emblemOf("syncing"));
    upload_->release();
    EXPECT_TRUE(emblemBecomes(notesFile, emblemOf("synced")));
    EXPECT_EQ(server.fileContent(userId, "/notes.txt"), "written here");

    // A name the controller's rules ignore: never uploaded, badged ignored.
    const fs::path draft = syncFolder_ / "draft.tmp";
    std::ofstream(draft) << "scratch";
    FileHandle draftFile(glibURL(draft));
    EXPECT_EQ(session_->firstUpdate(draftFile), emblemOf("ignored"));

    // Outside the sync folder: no emblem.
    const fs::path outside = folder / "elsewhere.txt";
    std::ofstream(outside) << "not synced";
    FileHandle outsideFile(glibURL(outside));
    EXPECT_EQ(session_->update(outsideFile), "");
    EXPECT_FALSE(server.fileContent(userId, "/draft.tmp"));
    // Nothing the engine did was its own change of the read-only folder.
    EXPECT_TRUE(facade->syncFacade()->allErrors().empty());
}

} // namespace
