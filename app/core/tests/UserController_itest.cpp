// The user, reachability and features controllers and the path resolver over
// the program's business facade against the service emulator.

#include <KorvanaAppCore/FeaturesController.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/ReachabilityController.h>

#include "support/ForwardingFacade.h"
#include "support/ScopedVariable.h"
#include "support/ShellFacadeFixture.h"

#include "LogTestSupport.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace korvana::app {
namespace {

class ShellControllersTest : public testing::ShellFacadeFixture {};

/// Answers the logout on a worker thread, as the business layer's own
/// queues may.
class WorkerThreadLogoutFacade final : public testing::ForwardingFacade {
public:
    using ForwardingFacade::ForwardingFacade;

    // Lets the real logout finish, then hands its result to the global queue. The caller's
    // completion thus arrives off the main thread, which a controller has to cope with. Completion
    // and result are captured by value because they outlive this call.
    void logout(business::LogoutReason reason, business::DoneCompletion completion) override
    {
        inner_->logout(reason, [completion](business::BusinessResult<void> result) {
            platform::DispatchQueue::global()->async([completion, result] { completion(result); });
        });
    }
};

/// What a reachability delegate saw, and where.
class RecordingReachabilityDelegate final : public ReachabilityControllerDelegate {
public:
    struct Call {
        bool connected;
        bool flagAlreadySet;
        bool onMain;
    };
    void reachabilityController(ReachabilityController& subject, bool connected) override
    {
        // The flag is compared during the call itself. Read later it would have the new value
        // anyway and say nothing about the order.
        calls.push_back({connected, subject.isConnected.get() == connected, platform::isMainThread()});
    }
    std::vector<Call> calls;
};

TEST_F(ShellControllersTest, EveryReachabilityControllerHearsEveryChangeOnTheMainThreadFlagFirst)
{
    auto first = ReachabilityController::make(facade->connectivity());
    // Both controllers subscribe to the same connectivity object, so one report has to reach the
    // two of them.
    const auto second = ReachabilityController::make(facade->connectivity());
    EXPECT_NE(first->identifier(), second->identifier());
    EXPECT_TRUE(first->isConnected.get());
    auto firstDelegate = std::make_shared<RecordingReachabilityDelegate>();
    auto secondDelegate = std::make_shared<RecordingReachabilityDelegate>();
    first->setDelegate(firstDelegate);
    second->setDelegate(secondDelegate);
    std::vector<bool> observedOffMain;
    auto observation = first->isConnected.observe([&](bool) { observedOffMain.push_back(!platform::isMainThread()); });

    // The network layer reports on a thread of its own.
    std::thread([&] { reachability->report(platform::NetworkReachability::Status::notReachable); }).join();
    // Waits for the first change to arrive before the next is reported, so that the two remain
    // separate calls. The reporting thread has already been joined; what is awaited is the
    // delivery on the main thread.
    ASSERT_TRUE(runUntil([&] { return firstDelegate->calls.size() == 1 && secondDelegate->calls.size() == 1; }));
    std::thread([&] { reachability->report(platform::NetworkReachability::Status::reachableCellular); }).join();
    // A cellular connection counts as connected.
    ASSERT_TRUE(runUntil([&] { return firstDelegate->calls.size() == 2 && secondDelegate->calls.size() == 2; }));

    for (const auto* delegate : {firstDelegate.get(), secondDelegate.get()}) {
        ASSERT_EQ(delegate->calls.size(), 2U);
        EXPECT_FALSE(delegate->calls[0].connected);
        EXPECT_TRUE(delegate->calls[1].connected);
        for (const auto& call : delegate->calls) {
            EXPECT_TRUE(call.onMain);
            EXPECT_TRUE(call.flagAlreadySet) << "the flag changes before the delegate hears";
        }
    }
    // One entry for each of the two changes, and neither was observed off the main thread.
    EXPECT_EQ(observedOffMain, (std::vector<bool>{false, false}));
    EXPECT_TRUE(second->isConnected.get());

    // A subject that is gone has left the subscribers; the other still hears.
    std::weak_ptr<ReachabilityController> gone = first;
    // The observation ends while the property it watches still exists.
    observation.reset();
    first.reset();
    // Expiry proves that no subscription keeps a controller alive through a strong reference.
    EXPECT_TRUE(gone.expired());
    reachability->report(platform::NetworkReachability::Status::notReachable);
    ASSERT_TRUE(runUntil([&] { return secondDelegate->calls.size() == 3; }));
    // The test still owns this delegate, so a late call through the destroyed controller would
    // show up as a third entry.
    EXPECT_EQ(firstDelegate->calls.size(), 2U);
}

TEST_F(ShellControllersTest, UpdateMirrorsTheUserAndTakesTheSyncRootTheAccountChose)
{
    const auto subject = makeUserController();
    // Both flags start as true, so the test can tell what update() resets from what it leaves
    // alone. Without tokens there is no user, and onboarding is switched off.
    subject->isAvailable.set(true);
    subject->isOnboarding.set(true);
    subject->update();
    EXPECT_FALSE(subject->user.get());
    EXPECT_FALSE(subject->isLoggedIn.get());
    EXPECT_FALSE(subject->isOnboarding.get());
    EXPECT_TRUE(subject->isAvailable.get()) << "left as it was";

    storeTokens();
    connectFacade();
    const auto chosen = folder / "chosen root";
    std::filesystem::create_directories(chosen);
    const auto home = UserController::homeFolder().string();
    const auto settings = facade->settings();

    struct StoredRootCase {
        const char* what;
        std::optional<platform::PropertyValue> stored;
        std::string expected;
        std::size_t logLines;
    };
    // Just an existing folder with an absolute path is taken over. Any other stored value falls
    // back to the home folder and logs one line, while an absent value is normal and logs nothing.
    const std::vector<StoredRootCase> cases = {
        {"nothing stored", std::nullopt, home, 0},
        {"a folder", platform::PropertyValue(chosen.string()), chosen.string(), 0},
        {"a relative path", platform::PropertyValue(std::string("chosen root")), home, 1},
        {"a missing folder", platform::PropertyValue((folder / "missing").string()), home, 1},
        {"a file", platform::PropertyValue((folder / "standard.json").string()), home, 1},
        {"a number", platform::PropertyValue(std::int64_t{7}), home, 1},
    };
    // Opening in append mode creates the file if it is missing and keeps its content otherwise, so
    // the "a file" case really points at a file.
    std::ofstream(folder / "standard.json", std::ios::app).flush();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        standardDefaults->set("alice", entry.stored);
        // A value that matches no expected result. Finding the home folder afterwards proves that
        // update() wrote it and did not merely leave the setting alone.
        settings->setSyncRoot(std::string("/before"));
        // Begins after the preparation, so that the records counted below come from update().
        platform::testing::LogCapture log("Setup");
        subject->update();
        EXPECT_EQ(settings->syncRoot(), entry.expected);
        EXPECT_EQ(log.records().size(), entry.logLines);
        ASSERT_TRUE(subject->user.get());
        EXPECT_EQ(subject->user.get()->accountId(), "alice");
        EXPECT_TRUE(subject->isLoggedIn.get());
    }
}

TEST_F(ShellControllersTest, TheDefaultSyncRootIsTheSessionsHomeWhenItNamesOne)
{
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, because getpwuid() returns storage that a later call may overwrite.
    const std::string databaseHome = entry->pw_dir;
    const auto sessionHome = folder / "session home";
    std::filesystem::create_directories(sessionHome);
    storeTokens();
    connectFacade();
    const auto subject = makeUserController();

    struct HomeCase {
        const char* what;
        std::optional<std::string> variable;
        std::string expected;
    };
    // HOME counts when it is an absolute path. "session home" exists below the test folder, but as
    // a relative path it would depend on the working directory, so the user database decides, as
    // it does for an empty or unset variable.
    const std::vector<HomeCase> cases = {
        {"an absolute home", sessionHome.string(), sessionHome.string()},
        {"a relative home", std::string("session home"), databaseHome},
        {"an empty home", std::string(), databaseHome},
        {"no home", std::nullopt, databaseHome},
    };
    for (const auto& entryCase : cases) {
        SCOPED_TRACE(entryCase.what);
        // A named object, so the variable stays changed until the end of the iteration, over both
        // homeFolder() and update().
        const platform::testing::ScopedVariable home("HOME", entryCase.variable);
        EXPECT_EQ(UserController::homeFolder(), std::filesystem::path(entryCase.expected));
        standardDefaults->set("alice", std::nullopt);
        subject->update();
        EXPECT_EQ(facade->settings()->syncRoot(), entryCase.expected) << "no root stored: the home folder";
    }
}

TEST_F(ShellControllersTest, AFailedLogoutStillCleansUpInOrderOnTheMainThread)
{
    storeTokens();
    connectFacade();
    std::vector<std::string> steps;
    std::vector<bool> onMain;
    // Records each step with its thread, so that one list proves the order and the other that the
    // whole cleanup ran on the main thread.
    const auto note = [&](std::string step) {
        steps.push_back(std::move(step));
        onMain.push_back(platform::isMainThread());
    };
    LogoutCollaborators collaborators;
    collaborators.resetSelectiveSyncStore = [&] { note("store"); };
    collaborators.disableFinderExtension = [&] { note("extension"); };
    collaborators.removeAccountFavorites = [&](const PathResolver& resolver) {
        note("sidebar");
        // The resolver is asked in the middle of the cleanup: an empty list shows that the user
        // was removed before the sidebar step ran.
        EXPECT_TRUE(resolver.userFolderNames().empty()) << "the user is gone by now";
    };
    const auto resolver = std::make_shared<KvPathResolver>(facade, [] { return std::nullopt; });
    // Replaced before the controller is made, so that its logout is answered on a worker thread.
    // The resolver above keeps the facade it was given.
    facade = std::make_shared<WorkerThreadLogoutFacade>(facade);
    const auto subject = makeUserController(collaborators, resolver);
    subject->update();
    ASSERT_TRUE(subject->isLoggedIn.get());
    // Something for the logout to clear; the last check expects the date to be gone.
    facade->settings()->setNextBackupDate(settings::Date{std::chrono::seconds{1000}});

    // The server cannot be reached: the business logout fails.
    server.injectFault({.pathPattern = "*", .dropConnection = true});
    std::optional<bool> succeeded;
    // Observed after the login, so the sign-in itself adds no step and the first entry belongs to
    // the logout.
    auto observation = subject->isLoggedIn.observe([&](bool) { note("signed out"); });
    subject->logOut([&](bool ok) {
        note("completion");
        succeeded = ok;
    });
    // Set as soon as logOut() returns, while the answer is still outstanding.
    EXPECT_TRUE(subject->isLogoutInProgress.get());
    ASSERT_TRUE(runUntil([&] { return succeeded.has_value(); }));
    // The user is signed out first, then the collaborators run, and the completion comes last. A
    // caller that acts on the completion finds the cleanup done, even when the business logout
    // failed.
    EXPECT_EQ(steps, (std::vector<std::string>{"signed out", "store", "extension", "sidebar", "completion"}));
    EXPECT_EQ(onMain, std::vector<bool>(5, true));
    EXPECT_FALSE(subject->isLogoutInProgress.get());
    EXPECT_FALSE(subject->user.get());
    EXPECT_FALSE(facade->settings()->nextBackupDate());
}

TEST_F(ShellControllersTest, APrivateFolderOnlyForAUserNameThatNamesOneFolder)
{
    const std::filesystem::path syncFolder = folder / "root" / "ORVEX Korvana";
    std::optional<std::filesystem::path> current;
    // `current` is captured by reference, so assigning it later changes what the resolver sees
    // without making a new one.
    const auto resolver = std::make_shared<KvPathResolver>(facade, [&] { return current; });
    EXPECT_TRUE(resolver->syncFolderPaths().empty()) << "no sync root, no user";
    current = syncFolder;
    EXPECT_EQ(resolver->syncFolderPaths(), std::vector<std::filesystem::path>{syncFolder}) << "no user";
    EXPECT_TRUE(resolver->userFolderNames().empty());

    storeTokens();
    struct NameCase {
        std::string name;
        bool privateFolder;
    };
    // The name becomes one component of a path. "../../etc" or "a/b" would lead to another place
    // than a single folder below "users", and "." and ".." name existing folders. The explicit
    // length 3 keeps the NUL inside the last name; without it the string would end after "a".
    const std::vector<NameCase> names = {
        {"alice", true}, {"A. Lice-2", true}, {"", false}, {".", false}, {"..", false},
        {"../../etc", false}, {"a/b", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& entry : names) {
        SCOPED_TRACE(entry.name);
        server.setUserInfo(userId, {{"alias", entry.name}});
        // Connects again after the server's answer has changed, so that the current user carries
        // the new name. The next line makes sure of it before the paths are judged.
        connectFacade();
        ASSERT_EQ(currentUser()->name(), entry.name);
        platform::testing::LogCapture log("Flow");
        const auto paths = resolver->syncFolderPaths();
        if (entry.privateFolder) {
            EXPECT_EQ(paths, (std::vector<std::filesystem::path>{syncFolder, syncFolder / "users" / entry.name}));
            EXPECT_TRUE(log.records().empty());
        } else {
            EXPECT_EQ(paths, std::vector<std::filesystem::path>{syncFolder});
            // A refused name costs one log line and the private folder, while the sync folder
            // itself is still returned.
            EXPECT_EQ(log.records().size(), 1U);
        }
        EXPECT_EQ(resolver->sidebarPaths(), std::vector<std::filesystem::path>{syncFolder});
        // The names are passed on unchecked, even "../../etc". A caller that builds a path from
        // them has to do its own check.
        EXPECT_EQ(resolver->userFolderNames(), std::vector<std::string>{entry.name});
    }
}

TEST_F(ShellControllersTest, FeaturesFollowTheSignedInUser)
{
    const auto users = makeUserController();
    FeaturesController features(facade, users);
    ASSERT_TRUE(features.features.get()) << "no user yet: a model with every feature absent";
    EXPECT_FALSE(features.features.get()->backup.get());
    EXPECT_FALSE(features.isBackupFeatureEnabled());

    // Prepared before connecting, so that the features are there when update() brings in the user.
    server.setFeatures({{"backup", true}});
    server.setApplication({{"private_folder", "/Backups/Device"}});
    storeTokens();
    connectFacade();
    users->update();
    ASSERT_TRUE(features.features.get());
    ASSERT_TRUE(features.features.get()->backup.get());
    EXPECT_TRUE(features.isBackupFeatureEnabled());

    // Signing out removes the model itself, unlike the state before the first login, where a model
    // with absent features exists. Readers have to allow for both.
    users->user.set(nullptr);
    EXPECT_FALSE(features.features.get());
    EXPECT_FALSE(features.isBackupFeatureEnabled());
}

TEST_F(ShellControllersTest, ConcurrentFirstReadsOfTheHolderShareTheOneFacadeItBuilds)
{
    constexpr int readers = 8;
    std::atomic<int> started{0};
    std::atomic<int> builds{0};
    // The builder waits until all eight readers have announced themselves, which holds the first
    // build open while the others arrive. A holder without a guard would then very likely build
    // more than once.
    BusinessFacadeHolder holder([&]() -> common::Result<std::shared_ptr<business::BusinessFacade>, std::string> {
        ++builds;
        // Every reader is on its way before the build ends.
        while (started.load() < readers) {
            std::this_thread::yield();
        }
        return makeBusinessFacade(inputs);
    });
    // Sized in advance, so that each thread writes to its own element and no lock is needed.
    std::vector<std::shared_ptr<business::BusinessFacade>> seen(readers);
    std::vector<std::thread> threads;
    for (int index = 0; index < readers; ++index) {
        threads.emplace_back([&, index] {
            // Counted before the holder is asked. The reader that ends up building has to be
            // included, or the wait in the builder would not end.
            ++started;
            seen[static_cast<std::size_t>(index)] = holder.businessFacade();
        });
    }
    // All threads must have finished before their elements are read.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(builds.load(), 1);
    ASSERT_TRUE(seen.front());
    for (const auto& facadeSeen : seen) {
        EXPECT_EQ(facadeSeen, seen.front());
    }
    // A read after the race still returns the stored facade and does not build another.
    EXPECT_EQ(holder.businessFacade(), seen.front());
}

} // namespace
} // namespace korvana::app
