// The encryption tab: its hidden developer key import and the user controller
// it hands the embedded QR-code view.
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppQt/EncryptionViewController.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/Logger.h>

#include "QtTestSupport.h"
#include "support/ScriptedAlerts.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;
using qttest::NextBox;
using qttest::runLoopUntil;

/// A property list of one array holding `firstElement`.
std::string keyList(const std::string& firstElement)
{
    // An empty firstElement gives a valid list with an empty array, which is how the "empty list"
    // case is made.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><array>" +
           firstElement + "</array></plist>\n";
}

// The key and password texts are the ones the log is searched for after a failed import, so
// changing them here means changing them there.
const std::string developerEntry = "<dict><key>name</key><string>developer</string>"
                                   "<key>key</key><string>S0VZLVNFQ1JFVA==</string>"
                                   "<key>password</key><string>pw-3141-secret</string></dict>";

// Builds the tab around a key file in a temporary folder, a signed-in user and scripted alerts. A
// test varies the file's content, the user or the way alerts are shown and leaves the rest as it
// is.
class EncryptionTabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The name "alice" reappears in the failure message, where it takes the place of %@.
        userController->user.set(std::make_shared<ObjCUser>("alice", "acc-1", std::nullopt, nullptr));
    }

    /// The tab on screen, reading `resource` as its developer key file.
    std::unique_ptr<EncryptionViewController> makeTab(const std::optional<std::string>& resource,
                                                      std::shared_ptr<Alerts> shownBy = nullptr)
    {
        // No resource means no path at all, while an empty string still makes a file, one of zero
        // bytes; the tests treat these as two separate cases.
        std::optional<std::filesystem::path> file;
        if (resource) {
            file = std::filesystem::path(folder.path().toStdString()) / "CryptoKeys.plist";
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before the tab can read it. Opening it again for a later case cuts off the
            // earlier content.
            std::ofstream(*file, std::ios::binary) << *resource;
        }
        auto tab = std::make_unique<EncryptionViewController>(
            EncryptionViewController::Dependencies{shownBy ? shownBy : alerts, file, texts});
        tab->resize(420, 240);
        // Comes before show(), so the tab knows its user by the time it is on screen.
        tab->setUserController(userController);
        tab->show();
        return tab;
    }

    QTemporaryDir folder;
    std::shared_ptr<UserController> userController =
        std::make_shared<UserController>(UserController::Dependencies{});
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    /// Failure texts that show the user's name and the names tried.
    const LocalizationController texts{std::make_shared<StringTable>(StringTable::builtIn()->withOverrides(
        {{"Crypto.Alert.DebugKeyFailedMessage", "No key for %@"},
         {"Crypto.Alert.DebugKeyFailedInformative", "Tried:\n%@"}}))};
};

TEST_F(EncryptionTabTest, TheImportButtonIsAlwaysHidden)
{
    const auto tab = makeTab(keyList(developerEntry));
    // isHidden() looks at the button's own state, so it stays true whether or not the tab around
    // it is showing; the tab is shown by makeTab().
    EXPECT_TRUE(tab->importDebugKeysButton()->isHidden());
}

TEST_F(EncryptionTabTest, ShowsNothingWithoutAUserAWindowOrAReadableList)
{
    struct Case {
        const char* name;
        std::optional<std::string> resource;
        bool signedIn;
        bool onScreen;
    };
    // Each row takes away one condition and keeps the others, so a sheet that appears points at
    // the check that let it through. The last list is well formed but carries 70 * 1024 = 71680
    // extra spaces, which leaves its size as the one thing wrong.
    const Case cases[] = {
        {"nobody signed in", keyList(developerEntry), false, true},
        {"not on screen", keyList(developerEntry), true, false},
        {"no resource", std::nullopt, true, true},
        {"empty resource", std::string(), true, true},
        {"not a property list", std::string("{\"name\": 1"), true, true},
        {"no array", "<?xml version=\"1.0\"?><plist version=\"1.0\">" + developerEntry + "</plist>", true, true},
        {"too large", keyList(developerEntry + std::string(70 * 1024, ' ')), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew in each round because the first case signs the user out; null stands for nobody
        // signed in.
        userController->user.set(c.signedIn ? std::make_shared<ObjCUser>("alice", "acc-1", std::nullopt, nullptr)
                                            : nullptr);
        const auto tab = makeTab(c.resource);
        if (!c.onScreen) {
            // makeTab() has already shown the tab, so this case has to hide it again before the
            // import.
            tab->hide();
        }
        tab->importDebugKeys();
        EXPECT_TRUE(alerts->shown.empty());
    }
}

// Checks the sheet's wording for entries that can't be used and for a complete one, then searches
// all log lines of the four rounds for the key and the password.
TEST_F(EncryptionTabTest, AFailedImportNamesTheKeysTriedAndNeverLogsTheSecrets)
{
    struct Case {
        const char* name;
        std::string firstElement;
        std::string triedNames;
    };
    const Case cases[] = {
        {"no password", "<dict><key>name</key><string>developer</string><key>key</key><string>S0VZ</string></dict>",
         ""},
        {"not a dictionary", "<string>developer</string>", ""},
        {"empty list", "", ""},
        // Keys cannot be opened before the crypto layer exists: the import of a
        // whole entry is tried and fails.
        {"whole entry", developerEntry, "developer"},
    };
    // Declared, with the lines, ahead of the sink that uses them, so both are still there when the
    // sink goes.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    const auto sink = platform::Logger::addSink([&](const platform::LogRecord& /*record*/, std::string_view line) {
        const std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->shown.clear();
        // The script is set up again for each case, one answer for the one sheet expected.
        alerts->answers = {alertFirstButtonReturn};
        const auto tab = makeTab(keyList(c.firstElement));
        tab->importDebugKeys();
        ASSERT_EQ(alerts->shown.size(), 1U);
        EXPECT_TRUE(alerts->shown[0].asSheet);
        // Both placeholders are filled in: the whole entry gives "Tried:" and "developer" on the
        // next line, and a list without a usable name leaves that line empty. The single button
        // answers to the return key.
        EXPECT_EQ(alerts->shown[0].alert,
                  (Alert{"No key for alice", "Tried:\n" + c.triedNames, {{texts.crAlertButtonDebugKeyOK(), "\r"}}}));
    }
    // Pending lines are brought in before the mutex is taken, as the sink needs the same mutex to
    // store them.
    platform::Logger::flush();
    const std::lock_guard lock(linesMutex);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("pw-3141-secret"), std::string::npos) << line;
        // The key is searched for without its closing "==", so it is found whether or not the
        // padding was logged with it.
        EXPECT_EQ(line.find("S0VZLVNFQ1JFVA"), std::string::npos) << line;
    }
}

TEST_F(EncryptionTabTest, TheFailureSheetListsTheTriedNamesOnTheTabsWindow)
{
    // Uses the real Qt alerts, so an actual message box opens and its window settings can be
    // checked.
    const auto tab = makeTab(keyList(developerEntry), std::make_shared<QtAlerts>());
    std::string informative;
    bool windowModal = false;
    bool pictured = false;
    // Set up before the import, because the box has to be met while it is open. What the checks
    // need is copied out here, since accept() closes the box.
    NextBox next([&](QMessageBox& box) {
        informative = box.informativeText().toStdString();
        windowModal = box.windowModality() == Qt::WindowModal && box.parentWidget() == tab.get();
        pictured = keepPicture(box, QStringLiteral("encryption-debug-key-failed"));
        box.accept();
    });
    tab->importDebugKeys();
    // Waiting for the action alone would not do: the test also waits until no modal widget is
    // left, so the box is closed before the tab is destroyed.
    ASSERT_TRUE(runLoopUntil([&] { return next.acted() == 1 && QApplication::activeModalWidget() == nullptr; }));
    EXPECT_TRUE(windowModal);
    EXPECT_TRUE(pictured);
    EXPECT_EQ(informative, "Tried:\ndeveloper");
}

/// A QR-code view that records the user controller it was handed.
class RecordingQRCodeView final : public QWidget, public EncryptionQRCodeController {
public:
    void setUserController(std::shared_ptr<UserController> controller) override
    {
        handed.push_back(std::move(controller));
    }
    std::vector<std::shared_ptr<UserController>> handed;
};

TEST_F(EncryptionTabTest, OnlyTheQRCodeSegueHandsOnTheUserController)
{
    // Handing on the controller has nothing to do with the key file, so the tab is made without
    // one.
    const auto tab = makeTab(std::nullopt);
    auto* qrCode = new RecordingQRCodeView;
    tab->prepareForSegue("Other", qrCode);
    EXPECT_TRUE(qrCode->handed.empty());
    // Embedding under the right identifier both hands over the controller and makes the tab the
    // view's parent, which then also destroys it.
    tab->embed(EncryptionViewController::qrCodeSegueIdentifier, qrCode);
    ASSERT_EQ(qrCode->handed.size(), 1U);
    EXPECT_EQ(qrCode->handed[0], userController);
    EXPECT_EQ(qrCode->parentWidget(), tab.get());
    EXPECT_TRUE(keepPicture(*tab, QStringLiteral("encryption-tab"), QStringLiteral("controls")));
}

} // namespace
} // namespace korvana::app
