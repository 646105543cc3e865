// The first run over the program's business facade against the service
// emulator: the sign-in through a scripted browser, the navigation and its
// questions, the stored sync folder's checks on arrival and on leaving, and
// how the onboarding ends.

#include <KorvanaAppCore/OnboardingWindowController.h>

#include "support/RecordedOnboardingWindow.h"
#include "support/ScriptedAlerts.h"
#include "support/ShellFacadeFixture.h"

#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <support/TemporaryFolder.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

class RecordedOnboardingDelegate final : public OnboardingWindowControllerDelegate {
public:
    void onboardingDidFinishSignIn(bool didFinish, const std::optional<AppError>& /*error*/) override
    {
        calls.push_back(didFinish ? "signed in" : "sign-in failed");
    }
    void completeOnboardingSyncingEverything() override { calls.emplace_back("everything"); }
    void completeOnboardingWithSelectiveSync() override { calls.emplace_back("selection"); }

    std::vector<std::string> calls;
};

/// A volume the test declares local or not.
class SwitchedVolume final : public VolumeProbe {
public:
    common::Result<VolumeProperties, std::error_code> properties(const fs::path& /*folder*/) const override
    {
        return VolumeProperties{true, local, local, false};
    }
    bool local = true;
};

class FirstRun : public testing::ShellFacadeFixture {
protected:
    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        users = makeUserController();
        chosenRoot = folder / "chosen";
        fs::create_directories(chosenRoot);
        store = StoreController::open(folder / "Model.sqlite");
        store->followSignedInUser(facade);
        onboarding = KvOnboardingWindowController::make({.facade = facade,
                                                         .alerts = alerts,
                                                         .texts = nullptr,
                                                         .storeController = store,
                                                         .volumeProbe = volume,
                                                         .standardDefaults = standardDefaults});
        onboarding->setWindow(face);
        onboarding->setDelegate(delegate);
        onboarding->setUserController(users);
        onboarding->setFileSystemMetadataController(std::make_shared<KvFileSystemMetadataController>(users));
    }

    void TearDown() override
    {
        onboarding.reset();
        ShellFacadeFixture::TearDown();
    }

    /// A user signed in and known to the user controller.
    void signedIn()
    {
        storeTokens();
        connectFacade();
        users->update();
        ASSERT_TRUE(users->isLoggedIn.get());
    }

    int page() const { return onboarding->currentPageIndex.get(); }

    std::shared_ptr<UserController> users;
    std::shared_ptr<StoreController> store;
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<testing::RecordedOnboardingWindow> face = std::make_shared<testing::RecordedOnboardingWindow>();
    std::shared_ptr<RecordedOnboardingDelegate> delegate = std::make_shared<RecordedOnboardingDelegate>();
    std::shared_ptr<SwitchedVolume> volume = std::make_shared<SwitchedVolume>();
    std::shared_ptr<KvOnboardingWindowController> onboarding;
    fs::path chosenRoot;
    LocalizationController texts;
};

TEST_F(FirstRun, TheBrowserSignInLeadsFromTheLoginPageToTheInformationPages)
{
    scriptBrowserToFollowRedirects();
    onboarding->showWindow();
    EXPECT_TRUE(face->visible);
    ASSERT_EQ(onboarding->pages().size(), 7U);
    EXPECT_EQ(page(), 0);
    EXPECT_TRUE(onboarding->isForwardButtonHidden.get());
    EXPECT_FALSE(onboarding->isWindowCloseButtonDisabled.get());

    onboarding->finishWelcome();
    EXPECT_EQ(page(), 1);
    EXPECT_FALSE(onboarding->isRefreshButtonHidden.get());
    // Arriving signs the previous session out; then the browser opens once and
    // the emulator's approval comes back to the loopback listener.
    ASSERT_TRUE(runUntil([&] { return page() == 2; }));
    EXPECT_TRUE(users->isOnboarding.get());
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"signed in"});
    EXPECT_EQ(browser->openedURLs().size(), 1U);
    EXPECT_NE(currentUser(), nullptr);
    EXPECT_EQ(onboarding->loginViewController(), nullptr);
    EXPECT_FALSE(onboarding->isBackButtonHidden.get());
    EXPECT_TRUE(onboarding->isWindowCloseButtonDisabled.get());
    EXPECT_TRUE(onboarding->isRefreshButtonHidden.get());
}

TEST_F(FirstRun, GoingBackAsksOnlyFromTheFirstInformationPageAndTheLoginPageSignsOut)
{
    signedIn();
    onboarding->showWindow();
    onboarding->selectPage(2);
    ASSERT_TRUE(users->isLoggedIn.get());

    // The second button keeps the page.
    alerts->answers = {alertSecondButtonReturn};
    onboarding->navigateBack();
    EXPECT_EQ(page(), 2);
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_TRUE(alerts->shown[0].asSheet);
    EXPECT_EQ(alerts->shown[0].alert.messageText, texts.obAlertSignInMessage());

    // The first goes to the login page, which ends the session.
    alerts->answers = {alertFirstButtonReturn};
    onboarding->navigateBack();
    EXPECT_EQ(page(), 1);
    ASSERT_TRUE(runUntil([&] { return !users->isLoggedIn.get() && users->isOnboarding.get(); }));

    // From the folder-choice page back without a question; leaving it marks
    // the first run as launched.
    ASSERT_FALSE(facade->settings()->isAlreadyLaunched());
    onboarding->selectPage(6);
    onboarding->navigateBack();
    EXPECT_EQ(page(), 5);
    EXPECT_EQ(alerts->shown.size(), 2U);
    EXPECT_TRUE(facade->settings()->isAlreadyLaunched());
}

TEST_F(FirstRun, AStoredFolderThatIsNotLocalIsRefusedOnLeavingAndReplacedOnArrival)
{
    signedIn();
    facade->settings()->setSyncRoot(chosenRoot.string());
    volume->local = false;
    onboarding->showWindow();
    onboarding->selectPage(4);

    // Arriving: silently the home folder.
    onboarding->navigateForward();
    EXPECT_EQ(page(), 5);
    EXPECT_EQ(facade->settings()->syncRoot(), UserController::homeFolder().string());
    EXPECT_TRUE(alerts->shown.empty());

    // Leaving: an application-modal refusal, and the page stays.
    facade->settings()->setSyncRoot(chosenRoot.string());
    alerts->answers = {alertFirstButtonReturn};
    onboarding->navigateForward();
    EXPECT_EQ(page(), 5);
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_FALSE(alerts->shown[0].asSheet);
    EXPECT_EQ(alerts->shown[0].alert, rootDirectorySelectionAlert(RootDirectorySelectionError::volumeNotLocal));

    // On a local volume the folder passes and stays chosen.
    volume->local = true;
    onboarding->navigateForward();
    EXPECT_EQ(page(), 6);
    EXPECT_EQ(facade->settings()->syncRoot(), chosenRoot.string());
}

TEST_F(FirstRun, ClosingOnTheFirstPagesWithoutAUserChangesOnlyIsOnboarding)
{
    for (const int closedOn : {0, 1}) {
        facade->settings()->setSyncRoot(chosenRoot.string());
        users->isOnboarding.set(true);
        onboarding->showWindow();
        onboarding->selectPage(closedOn);
        ASSERT_TRUE(runUntil([&] { return users->isOnboarding.get() && !users->isLogoutInProgress.get(); }));
        onboarding->close();
        EXPECT_FALSE(face->visible);
        EXPECT_FALSE(users->isOnboarding.get()) << closedOn;
        EXPECT_TRUE(delegate->calls.empty()) << closedOn;
        EXPECT_FALSE(facade->settings()->isAlreadyLaunched()) << closedOn;
        EXPECT_EQ(facade->settings()->syncRoot(), chosenRoot.string()) << closedOn;
    }
}

TEST_F(FirstRun, WithoutTheFolderPageEverythingIsSyncedAndTheFolderRemembered)
{
    signedIn();
    onboarding->showWindow();
    onboarding->selectPage(5);
    // Another account's sync folder is in the chosen place: the onboarding
    // ends with a fresh one beside it.
    facade->settings()->setSyncRoot(chosenRoot.string());
    fs::create_directories(chosenRoot / "ORVEX Korvana" / ".kvmd.db");
    platform::testing::writeFile(chosenRoot / "ORVEX Korvana" / ".kvmd.db" / "accountId", "someone-else");
    users->isOnboarding.set(true);
    onboarding->close();

    EXPECT_EQ(delegate->calls, std::vector<std::string>{"everything"});
    EXPECT_TRUE(facade->settings()->isAlreadyLaunched());
    EXPECT_FALSE(users->isOnboarding.get());
    const auto root = facade->settings()->syncRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(fs::path(*root), chosenRoot / "ORVEX Korvana 1" / "");
    const auto remembered = standardDefaults->object(users->user.get()->accountId());
    ASSERT_TRUE(remembered && remembered->asString());
    EXPECT_EQ(*remembered->asString(), *root);
}

TEST_F(FirstRun, TheFolderPageAppliesTheChoiceAndForwardOnItCloses)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "Projects", 2), 2U);
    signedIn();
    facade->settings()->setSyncRoot(chosenRoot.string());
    onboarding->showWindow();
    onboarding->selectPage(6);
    const auto folders = onboarding->selectiveSyncOnboardingViewController()->browserController();
    ASSERT_NE(folders, nullptr);
    // The browser loads the account's folders; that marks the first run.
    (void)folders->rootItem();
    ASSERT_TRUE(runUntil([&] { return facade->settings()->isAlreadyLaunched(); }));

    // Forward on the last page: the choice applied, then the window closes
    // although its close button is taken away.
    EXPECT_TRUE(onboarding->isWindowCloseButtonDisabled.get());
    onboarding->navigateForward();
    ASSERT_TRUE(runUntil([&] { return face->closes == 1; }));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"selection"});
    EXPECT_FALSE(users->isOnboarding.get());
}

} // namespace
} // namespace korvana::app
