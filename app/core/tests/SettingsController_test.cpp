// The settings controller over the application group's store on a real suite
// file in a scratch configuration folder.

#include <KorvanaAppCore/SettingsController.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppCore/ValueTransformers.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include "LogTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

// The store and the suite are both opened under this name, so what a test writes through one can
// be read through the other.
constexpr const char* settingsTestGroup = "group.settings-controller";

// Gives each test a settings store of its own. SetUp points XDG_CONFIG_HOME into a scratch folder
// before it opens anything, so the suite file lands there and not in the user's configuration;
// TearDown takes the store out and puts the variable back.
class SettingsControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after setenv.
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) {
            previousConfigHome = previous;
        }
        ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
        store = std::make_shared<settings::KorvanaSettingsManager>(std::string(settingsTestGroup), false,
                                                                   platform::Keychain::inMemory());
        SettingsController::install(store);
        // The call names no store, so it comes after install.
        SettingsController::registerDefaultSettings();
        suite = platform::UserDefaults::suite(settingsTestGroup);
        // A fatal failure in SetUp skips the test body, so the tests can use suite without
        // checking it; TearDown still runs.
        ASSERT_TRUE(suite);
    }

    void TearDown() override
    {
        SettingsController::install(nullptr);
        // A variable that was not set before is removed, not set to an empty text, which is a
        // different state.
        if (previousConfigHome) {
            ::setenv("XDG_CONFIG_HOME", previousConfigHome->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    platform::testing::TemporaryFolder folder;
    std::optional<std::string> previousConfigHome;
    std::shared_ptr<settings::KorvanaSettingsManager> store;
    std::shared_ptr<platform::UserDefaults> suite;
    // Initialised when the fixture is constructed, so it is read before SetUp changes the
    // environment.
    const std::string home = UserController::homeFolder().string();
};

TEST_F(SettingsControllerTest, EveryInstanceReachesTheGroupsSuiteAndWronglyTypedValuesGiveTheDefaults)
{
    const SettingsController controller;
    // Compares pointers: a controller made without arguments hands out the installed store itself,
    // not a copy.
    EXPECT_EQ(controller.settings(), store);
    const auto& settings = *controller.settings();
    EXPECT_TRUE(settings.showBadgesInFinder());
    EXPECT_FALSE(settings.isAlreadyLaunched());
    EXPECT_FALSE(settings.backupAutomatically());
    EXPECT_EQ(controller.syncRoot(), home);

    // A write through one instance is in the suite's file, where another
    // process (the file-manager extension) reads it.
    SettingsController().settings()->setIsAlreadyLaunched(true);
    EXPECT_TRUE(settings.isAlreadyLaunched());
    // Opening the file by its path reads what was written there, with no explicit save after the
    // setter.
    const auto onDisk = platform::UserDefaults::atPath(suite->filePath())->object("macOS.isAlreadyLaunched");
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->asBool(), true);

    struct WrongKind {
        const char* key;
        platform::PropertyValue stored;
        // A pointer to the getter lets one loop read a different setting for each row.
        bool (settings::SettingsManagerProtocol::*read)() const;
        bool expected;
    };
    // Each expected value is the setting's default. The stored values look convertible, such as
    // the text "true" or the number 1, and still must not be converted: "no" leaves the badges on.
    const std::vector<WrongKind> cases = {
        {"macOS.showBadgesInFinder", platform::PropertyValue(std::string("no")),
         &settings::SettingsManagerProtocol::showBadgesInFinder, true},
        {"macOS.isAlreadyLaunched", platform::PropertyValue(std::string("true")),
         &settings::SettingsManagerProtocol::isAlreadyLaunched, false},
        {"Backup.Images", platform::PropertyValue(std::int64_t{1}), &settings::SettingsManagerProtocol::backupImages,
         false},
        {"Backup.backupAutomatically", platform::PropertyValue(std::string("1")),
         &settings::SettingsManagerProtocol::backupAutomatically, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.key);
        suite->set(entry.key, entry.stored);
        // The capture starts anew for each row, after the value is stored, so the count covers
        // just the two reads below.
        platform::testing::LogCapture log("Settings");
        EXPECT_EQ((SettingsController().settings().get()->*entry.read)(), entry.expected);
        // Each read goes through a new temporary controller, so the memory of what was already
        // logged cannot live in the controller.
        EXPECT_EQ((SettingsController().settings().get()->*entry.read)(), entry.expected);
        EXPECT_EQ(log.records().size(), 1U) << "one line however often it is read";
    }
}

TEST_F(SettingsControllerTest, AStoredSyncRootThatIsNoAbsoluteFolderGivesTheHomeFolder)
{
    const auto chosen = folder.path() / "chosen root";
    std::filesystem::create_directories(chosen);
    // Opening the stream is enough to create an empty file, which gives the table a path that
    // exists but is not a folder.
    std::ofstream(folder.path() / "a file").flush();
    struct StoredRoot {
        const char* what;
        std::optional<platform::PropertyValue> stored;
        std::string expected;
        std::size_t setupLines;
    };
    // The relative row uses the name of a folder that does exist in the scratch folder, yet is
    // refused for not being absolute. For the number 7 the store already answers its default, so
    // the controller sees a good path and logs nothing under "Setup".
    const std::vector<StoredRoot> cases = {
        {"nothing stored: the registered default", std::nullopt, home, 0},
        {"a folder", platform::PropertyValue(chosen.string()), chosen.string(), 0},
        {"a relative path", platform::PropertyValue(std::string("chosen root")), home, 1},
        {"a missing folder", platform::PropertyValue((folder.path() / "missing").string()), home, 1},
        {"a file", platform::PropertyValue((folder.path() / "a file").string()), home, 1},
        {"an empty text", platform::PropertyValue(std::string()), home, 1},
        {"no text: the store answers the default", platform::PropertyValue(std::int64_t{7}), home, 0},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        suite->set("macOS.syncRoot", entry.stored);
        platform::testing::LogCapture log("Setup");
        EXPECT_EQ(SettingsController().syncRoot(), entry.expected);
        // The second read takes another route to the same value. Both must agree, and together
        // they may log one line; the next row's bad value is logged again, so the limit is per
        // value and not once per run.
        EXPECT_EQ(SettingsController().transformerSettings().syncRoot, entry.expected);
        EXPECT_EQ(log.records().size(), entry.setupLines) << "a value read again is not logged again";
    }
}

TEST_F(SettingsControllerTest, TransformersReadTheSettingsAnewOnEachCall)
{
    // The registry gets a function, not a snapshot of the settings, so transformers registered
    // once can follow later changes.
    const auto registry = ValueTransformerRegistry::registerValueTransformers(
        {.settings = [] { return SettingsController().transformerSettings(); }});
    const auto selectiveSyncButton = registry.find("SelectiveSyncButtonTransformer");
    const auto absolutePath = registry.find("RelativeToAbsolutePathTransformer");
    ASSERT_TRUE(selectiveSyncButton && absolutePath);

    EXPECT_EQ(selectiveSyncButton->transformedValue(Value(false)), Value(false));
    // The path is joined to the sync root and gains a closing slash: "/Documents" becomes the home
    // folder followed by "/Documents/".
    EXPECT_EQ(absolutePath->transformedValue(Value("/Documents")), Value(home + "/Documents/"));

    const auto chosen = folder.path() / "chosen";
    // The folder must exist before its path is stored, because a sync root that is missing gives
    // the home folder instead.
    std::filesystem::create_directories(chosen);
    // Written by another process: the suite's file changes under the store.
    auto other = platform::UserDefaults::atPath(suite->filePath());
    other->setBool("macOS.isAlreadyLaunched", true);
    other->set("macOS.syncRoot", platform::PropertyValue(chosen.string()));
    // The same transformer and input gave false before. The changes were made through another
    // handle on the file, and they must show at once, without a new registry or a turn of the run
    // loop.
    EXPECT_EQ(selectiveSyncButton->transformedValue(Value(false)), Value(true));
    EXPECT_EQ(absolutePath->transformedValue(Value("/Documents")), Value(chosen.string() + "/Documents/"));
}

} // namespace
} // namespace korvana::app
