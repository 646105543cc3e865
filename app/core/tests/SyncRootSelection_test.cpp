// Where the sync folder may go: the checks on real folders (the volume's
// properties through a probe where this machine cannot give them), the
// refusal alerts, the move question and the open panel's path.

#include <KorvanaAppCore/SyncRootSelection.h>

#include "support/ScriptedAlerts.h"
#include "support/SettingsOnFile.h"

#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppTexts/LocalizationController.h>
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
using E = RootDirectorySelectionError;

/// A volume whose properties the test chooses.
class ChosenVolume final : public VolumeProbe {
public:
    explicit ChosenVolume(VolumeProperties chosen) : chosen_(chosen) {}
    // The folder is ignored and the call cannot fail, so a check using this probe sees the chosen
    // properties for whatever path it asks about.
    common::Result<VolumeProperties, std::error_code> properties(const fs::path& /*folder*/) const override
    {
        return chosen_;
    }

private:
    VolumeProperties chosen_;
};

class SelectionWindow final : public AlertWindow {};

class SyncRootChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        users = std::make_shared<UserController>(UserController::Dependencies{});
        users->user.set(std::make_shared<ObjCUser>("Anna", "anna-id", std::nullopt, nullptr));
        metadata = std::make_shared<KvFileSystemMetadataController>(users);
        chosen = scratch.path() / "chosen";
        fs::create_directories(chosen);
    }

    /// Puts "accountId" into the metadata folder of `syncFolder`.
    static void ownedBy(const fs::path& syncFolder, const std::string& accountId)
    {
        fs::create_directories(syncFolder / ".kvmd.db");
        platform::testing::writeFile(syncFolder / ".kvmd.db" / "accountId", accountId);
    }

    // With a window, the page gets a panel that is answered at once from `panelAnswers`, so
    // showOpenPanel() has finished its work when it returns. Without one, both the window and the
    // panel stay unset.
    std::shared_ptr<SyncRootSelectionViewController> page(bool inWindow)
    {
        SyncRootSelectionViewController::Dependencies dependencies;
        dependencies.fileSystemMetadataController = metadata;
        dependencies.alerts = alerts;
        dependencies.settings = store;
        if (inWindow) {
            dependencies.window = [this] { return window; };
            dependencies.openPanel = [this](const fs::path& start,
                                            std::function<void(std::optional<fs::path>)> completion) {
                panelStarts.push_back(start);
                std::optional<fs::path> answer;
                // An exhausted list answers as a cancelled panel. A page that opens the panel
                // again after a refusal therefore comes to an end instead of looping.
                if (!panelAnswers.empty()) {
                    answer = panelAnswers.front();
                    panelAnswers.erase(panelAnswers.begin());
                }
                completion(answer);
            };
        }
        return SyncRootSelectionViewController::make(std::move(dependencies));
    }

    platform::testing::TemporaryFolder scratch;
    std::shared_ptr<UserController> users;
    std::shared_ptr<KvFileSystemMetadataController> metadata;
    // Members are initialized in the order they are declared, so `scratch` has to stay above this
    // one, whose initializer uses its path.
    std::shared_ptr<settings::SettingsManagerProtocol> store = testing::settingsOnFile(scratch.path() / "suite.json");
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<AlertWindow> window = std::make_shared<SelectionWindow>();
    std::vector<std::optional<fs::path>> panelAnswers;
    std::vector<fs::path> panelStarts;
    fs::path chosen;
};

// Reduces a check's result to its refusal. Success and a file system error both give nullopt, so a
// test that must tell these two apart has to look at the result itself.
std::optional<RootDirectorySelectionError> refusalOf(const common::Result<void, RootDirectoryCheckError>& result)
{
    if (result) {
        return std::nullopt;
    }
    const auto* error = std::get_if<RootDirectorySelectionError>(&result.error());
    return error ? std::optional(*error) : std::nullopt;
}

TEST_F(SyncRootChecks, TheVolumeIsCheckedFirstAndInOrder)
{
    // Even a folder inside another account's sync folder is refused first for
    // what its volume lacks.
    ownedBy(chosen / "ORVEX Korvana", "someone-else");
    // The chosen folder now holds a ".kvmd.db" of its own as well, so there is more than one
    // ground for refusal beyond the volume's properties.
    ownedBy(chosen, "someone-else");
    struct Case {
        VolumeProperties volume;
        std::optional<E> expected;
    };
    // The properties stand in the order isWritable, isLocal, supportsPersistentIdentifiers,
    // isUbiquitous. Each row shows which lack wins: {true, false, true, false} is writable but not
    // local and gives volumeNotLocal, while {false, false, false, true} fails everything and still
    // gives notWritable. The last row has a suitable volume, so the check gets as far as the
    // owner.
    const std::vector<Case> cases = {
        {{false, false, false, true}, E::notWritable},
        {{false, true, true, false}, E::notWritable},
        {{true, false, true, false}, E::volumeNotLocal},
        {{true, true, false, false}, E::incompatibleVolume},
        {{true, true, true, true}, E::incompatibleVolume},
        {{true, true, true, false}, E::anotherUserOwns},
    };
    for (const auto& c : cases) {
        const ChosenVolume probe(c.volume);
        EXPECT_EQ(refusalOf(validateRootDirectory(chosen, probe, metadata.get())), c.expected)
            << c.volume.isWritable << c.volume.isLocal << c.volume.supportsPersistentIdentifiers
            << c.volume.isUbiquitous;
    }
    // Without a metadata controller nothing can tell where sync folders are.
    const ChosenVolume good({true, true, true, false});
    // The volume passes here, so the refusal comes from the null controller alone.
    EXPECT_EQ(refusalOf(validateRootDirectory(chosen, good, nullptr)), E::childOfAnotherRootFolder);
}

TEST_F(SyncRootChecks, RealFoldersByAccountAndAncestor)
{
    const auto system = VolumeProbe::system();
    // A folder of this machine's disk: writable, local, accepted.
    const auto properties = system->properties(chosen);
    // Stops the test before the properties are read if the probe returned an error.
    ASSERT_TRUE(properties);
    EXPECT_TRUE(properties->isLocal);
    EXPECT_TRUE(properties->supportsPersistentIdentifiers);
    EXPECT_FALSE(properties->isUbiquitous);
    EXPECT_TRUE(validateRootDirectory(chosen, *system, metadata.get()));

    // The account's own sync folder in it, or one without an account file.
    ownedBy(chosen / "ORVEX Korvana", "anna-id");
    EXPECT_TRUE(validateRootDirectory(chosen, *system, metadata.get()));
    // The ".kvmd.db" folder stays and just the account file goes, which leaves a sync folder that
    // names no owner. That counts as acceptable.
    fs::remove(chosen / "ORVEX Korvana" / ".kvmd.db" / "accountId");
    EXPECT_TRUE(validateRootDirectory(chosen, *system, metadata.get()));

    // Another account's.
    ownedBy(chosen / "ORVEX Korvana", "bert-id");
    EXPECT_EQ(refusalOf(validateRootDirectory(chosen, *system, metadata.get())), E::anotherUserOwns);
    // Nobody signed in: that cannot be told, which refuses too.
    users->user.set(nullptr);
    // With the sync folder removed there is no account file left to compare, so the refusal below
    // can come from nothing but the missing user.
    fs::remove_all(chosen / "ORVEX Korvana");
    EXPECT_EQ(refusalOf(validateRootDirectory(chosen, *system, metadata.get())), E::anotherUserOwns);
    // Signed in again, so that the results below are not decided by the missing user.
    users->user.set(std::make_shared<ObjCUser>("Anna", "anna-id", std::nullopt, nullptr));

    // Below an existing sync folder: an ancestor holds ".kvmd.db".
    const auto nested = scratch.path() / "old" / "ORVEX Korvana" / "Projects" / "deep";
    // The chosen folder lies two levels below the one that holds ".kvmd.db", so looking at the
    // direct parent would not be enough to refuse it.
    fs::create_directories(nested);
    fs::create_directories(scratch.path() / "old" / "ORVEX Korvana" / ".kvmd.db");
    EXPECT_EQ(refusalOf(validateRootDirectory(nested, *system, metadata.get())), E::childOfAnotherRootFolder);

    // A folder that is not there: the file system's error, no refusal.
    const auto missing = validateRootDirectory(scratch.path() / "missing", *system, metadata.get());
    ASSERT_FALSE(missing);
    // The error is either a selection refusal or a std::error_code. The second kind has no refusal
    // alert, so the two must stay distinguishable for the caller.
    EXPECT_TRUE(std::holds_alternative<std::error_code>(missing.error()));
}

TEST_F(SyncRootChecks, EachRefusalHasItsAlert)
{
    const LocalizationController texts;
    const std::vector<std::pair<E, std::string>> messages = {
        {E::incompatibleVolume, texts.syAlertRootFolderVolumeIncompatibleMessage()},
        {E::volumeNotLocal, texts.syAlertRootFolderVolumeNotLocalMessage()},
        {E::anotherUserOwns, texts.syAlertRootFolderOwnedByAnotherAccountMessage()},
        {E::childOfAnotherRootFolder, texts.syAlertRootFolderIsChildOfAnotherRootFolderMessage()},
        {E::notWritable, texts.syAlertRootFolderNotWritableMessage()},
    };
    std::vector<std::string> informative;
    for (const auto& [error, message] : messages) {
        const auto alert = rootDirectorySelectionAlert(error);
        EXPECT_EQ(alert.messageText, message);
        // No buttons are listed, which leaves the alert with the platform's single default button.
        EXPECT_TRUE(alert.buttons.empty());
        informative.push_back(alert.informativeText);
    }
    std::sort(informative.begin(), informative.end());
    // After sorting, equal texts stand next to each other, and std::unique returns the end just
    // when it found no such pair. So no two refusals may share their explanation.
    EXPECT_EQ(std::unique(informative.begin(), informative.end()), informative.end());
}

TEST_F(SyncRootChecks, TheMoveQuestionMovesTheFolderIntoANewSyncFolder)
{
    // The folder has the sync folder's own name. Taken as a root it would hold a second "ORVEX
    // Korvana" inside itself, which is why this choice raises a question.
    const auto holder = scratch.path() / "ORVEX Korvana";
    fs::create_directories(holder / "Photos");
    platform::testing::writeFile(holder / "notes.txt", "notes");
    // A known root to start from, so that an unchanged setting can be told from one that was
    // stored anew.
    store->setSyncRoot(scratch.path().string());

    // The second button keeps everything as it was.
    alerts->answers = {alertSecondButtonReturn};
    panelAnswers = {holder};
    // The page is made afresh for each choice. State that carries over between the steps lives in
    // the fixture, such as the settings and the list of shown alerts.
    page(true)->showOpenPanel();
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_TRUE(alerts->shown[0].asSheet);
    EXPECT_EQ(alerts->shown[0].alert.buttons.size(), 2U);
    EXPECT_EQ(alerts->shown[0].alert.messageText, LocalizationController().obAlertMoveSyncFolderMessage());
    EXPECT_EQ(store->syncRoot(), scratch.path().string());
    EXPECT_TRUE(fs::exists(holder / "notes.txt"));

    // The first stores the folder and moves its content into the new one.
    alerts->answers = {alertFirstButtonReturn};
    panelAnswers = {holder};
    page(true)->showOpenPanel();
    // The root is now the holder, so the sync folder is the folder of the same name below it.
    // "notes.txt" moves from "ORVEX Korvana/notes.txt" to "ORVEX Korvana/ORVEX Korvana/notes.txt",
    // and nothing stays behind at the old place.
    EXPECT_EQ(store->syncRoot(), holder.string());
    EXPECT_EQ(platform::testing::readFile(holder / "ORVEX Korvana" / "notes.txt"), "notes");
    EXPECT_TRUE(fs::is_directory(holder / "ORVEX Korvana" / "Photos"));
    EXPECT_FALSE(fs::exists(holder / "notes.txt"));

    // Any other name is stored without a question.
    panelAnswers = {chosen};
    page(true)->showOpenPanel();
    EXPECT_EQ(store->syncRoot(), chosen.string());
    // Still the two move questions from above; the third choice added no alert.
    EXPECT_EQ(alerts->shown.size(), 2U);
    EXPECT_EQ(panelStarts.front(), UserController::homeFolder());
}

TEST_F(SyncRootChecks, ACancelledPanelOrARefusalStoresNothing)
{
    store->setSyncRoot(scratch.path().string());
    // Cancelled.
    panelAnswers = {std::nullopt};
    page(true)->showOpenPanel();
    EXPECT_EQ(store->syncRoot(), scratch.path().string());
    EXPECT_TRUE(alerts->shown.empty());

    // Refused: the alert as a sheet, then the panel again (cancelled there).
    ownedBy(chosen / "ORVEX Korvana", "bert-id");
    // Two answers for one showOpenPanel() call: the first is refused, and the second closes the
    // panel that opens again after the alert.
    panelAnswers = {chosen, std::nullopt};
    alerts->answers = {alertFirstButtonReturn};
    page(true)->showOpenPanel();
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_TRUE(alerts->shown[0].asSheet);
    // Compares the whole alert, so the page has to show exactly what rootDirectorySelectionAlert()
    // builds for this error.
    EXPECT_EQ(alerts->shown[0].alert, rootDirectorySelectionAlert(E::anotherUserOwns));
    // One panel from the cancelled choice and two from the refused one.
    EXPECT_EQ(panelStarts.size(), 3U);
    EXPECT_EQ(store->syncRoot(), scratch.path().string());

    // Outside a window: no panel at all; the refusal runs application-modal.
    panelAnswers = {chosen};
    page(false)->showOpenPanel();
    // The queued answer is left unused, because this page was given no panel to open.
    EXPECT_EQ(panelStarts.size(), 3U);
    alerts->answers = {alertFirstButtonReturn};
    // Called directly, since without a panel no choice can lead to a refusal. The null argument
    // stands for having nothing to run afterwards.
    page(false)->presentSelectionError(E::volumeNotLocal, nullptr);
    ASSERT_EQ(alerts->shown.size(), 2U);
    EXPECT_FALSE(alerts->shown[1].asSheet);
}

} // namespace
} // namespace korvana::app
