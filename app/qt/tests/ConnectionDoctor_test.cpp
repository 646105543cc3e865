// The connection doctor's outer view and its debug tab.
#include <KorvanaAppCore/SyncController.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppQt/ConnectionDoctorViewController.h>
#include <KorvanaAppQt/Workspace.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/FileLogger.h>
#include <KorvanaPlatform/Logger.h>

#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;

/// Records what it is asked to open.
class RecordingWorkspace final : public Workspace {
public:
    bool openURL(const QUrl& url) override
    {
        opened.push_back(url.toString().toStdString());
        return true;
    }
    std::vector<std::string> opened;
};

/// The built-in texts with the help address set to `helpURL`.
LocalizationController textsWithHelpURL(const std::string& helpURL)
{
    return LocalizationController(std::make_shared<StringTable>(
        StringTable::builtIn()->withOverrides({{"ConnectionDoctor.Button.HelpURL", helpURL}})));
}

/// Keeps every log line written while it lives.
class LogLines {
public:
    // The callback captures this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving it.
    LogLines()
        : sink_(platform::Logger::addSink([this](const platform::LogRecord& /*record*/, std::string_view line) {
            // A line may be delivered on another thread than the one that reads lines_, so both
            // sides take the mutex.
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }))
    {
    }
    bool contain(std::string_view text)
    {
        // Flushing brings in lines still on their way, without which a negative answer would prove
        // nothing. It has to come before the lock: the callback needs the same mutex, and a flush
        // waiting for it with the lock held could block for good.
        platform::Logger::flush();
        const std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // Declared last, so it is built after the mutex and the lines and destroyed before them; the
    // callback therefore has no chance to touch members that are already gone.
    platform::Logger::SinkHandle sink_;
};

// Runs the three token combinations through a view of their own and checks the text, the echo mode
// and the log for each. The token source counts its calls, which shows when the view reads it.
TEST(DebugMenuView, ShowsTheTokensMaskedAndADashForAMissingOne)
{
    struct Case {
        const char* name;
        DebugTokens tokens;
        QString access;
        QString refresh;
    };
    const Case cases[] = {
        {"both", {"access-secret", "refresh-secret"}, "access-secret", "refresh-secret"},
        {"no refresh token", {"access-secret", std::nullopt}, "access-secret", "-"},
        {"none", {std::nullopt, std::nullopt}, "-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the view, so that lines written while the view is being built are caught as
        // well.
        LogLines log;
        int asked = 0;
        DebugMenuViewController view(DebugMenuViewController::Dependencies{[&] {
            ++asked;
            return c.tokens;
        }});
        EXPECT_EQ(asked, 0) << "read when the view appears, not when it loads";
        view.resize(420, 160);
        // show() delivers the show event before it returns, so the count can be checked on the
        // next line without running an event loop.
        view.show();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(view.accessTokenTextField()->text(), c.access);
        EXPECT_EQ(view.refreshTokenTextField()->text(), c.refresh);
        // A token is masked, the dash of a missing one is not.
        EXPECT_EQ(view.accessTokenTextField()->echoMode(),
                  c.tokens.accessToken ? QLineEdit::Password : QLineEdit::Normal);
        EXPECT_EQ(view.refreshTokenTextField()->echoMode(),
                  c.tokens.refreshToken ? QLineEdit::Password : QLineEdit::Normal);
        EXPECT_TRUE(view.accessTokenTextField()->isReadOnly());
        EXPECT_TRUE(view.refreshTokenTextField()->isReadOnly());
        // Both sample tokens contain the word "secret", so one search covers the access token and
        // the refresh token.
        EXPECT_FALSE(log.contain("secret"));
        // The case name goes into the picture's name with hyphens for spaces: "no refresh token"
        // gives debug-menu-no-refresh-token.
        EXPECT_TRUE(keepPicture(view, QStringLiteral("debug-menu-") + QString::fromUtf8(c.name).replace(' ', '-'),
                                QStringLiteral("controls")));
    }
}

TEST(DebugMenuView, TitlesItsButtonsAndOpensTheSyncDataFolder)
{
    const LocalizationController texts;
    auto workspace = std::make_shared<RecordingWorkspace>();
    // The token source is left empty, which is enough here because this view is not shown and the
    // buttons need no tokens.
    DebugMenuViewController view(
        DebugMenuViewController::Dependencies{{}, std::filesystem::path("/home/alice/.local/share/SyncData"), workspace});
    EXPECT_EQ(view.showDatabaseButton()->text().toStdString(), texts.cdDebugMenuShowDatabaseButton());
    EXPECT_EQ(view.triggerCrashButton()->text().toStdString(), texts.cdDebugMenuCrashButton());
    view.showDatabaseButton()->click();
    EXPECT_EQ(workspace->opened, (std::vector<std::string>{"file:///home/alice/.local/share/SyncData"}));

    DebugMenuViewController noFolder(DebugMenuViewController::Dependencies{{}, std::nullopt, workspace});
    // Both views share one workspace, so a size still at 1 means that the view without a folder
    // added nothing to the earlier click.
    noFolder.showDatabase();
    EXPECT_EQ(workspace->opened.size(), 1U);
}

TEST(DebugMenuViewDeathTest, TheTestCrashEndsTheProcessWithItsMessage)
{
    // The threadsafe style starts the test program afresh for the dying child instead of going on
    // from a plain fork, which matters in a process where other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DebugMenuViewController view(DebugMenuViewController::Dependencies{});
    // The message is matched as a regular expression against what the child writes to its error
    // output, so dying in another way, without this text, fails the test too.
    EXPECT_DEATH(view.triggerCrash(), DebugMenuViewController::testCrashMessage);
}

TEST(ConnectionDoctorView, OpensOnlyAWebHelpAddress)
{
    struct Case {
        std::string helpURL;
        bool opened;
    };
    const Case cases[] = {
        {"", false},
        {"not an address", false},
        {"https://", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"https://help.korvana.example/connection-doctor", true},
    };
    // A new workspace and view per case keep one case's opened address out of the next one's
    // result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helpURL);
        auto workspace = std::make_shared<RecordingWorkspace>();
        ConnectionDoctorViewController view({workspace, textsWithHelpURL(c.helpURL)});
        view.helpButton()->click();
        EXPECT_EQ(workspace->opened, c.opened ? std::vector<std::string>{c.helpURL} : std::vector<std::string>{});
    }
}

TEST(ConnectionDoctorView, ShowsTheCurrentLogFilesFolderOrLogsThatThereIsNone)
{
    auto workspace = std::make_shared<RecordingWorkspace>();
    ConnectionDoctorViewController view({workspace, LocalizationController()});
    // The logger is shared by the whole process. A file logger left over from elsewhere would make
    // the first half of this test meaningless, so it stops here.
    ASSERT_EQ(platform::Logger::fileLogger(), nullptr);
    {
        LogLines log;
        view.showLogsButton()->click();
        EXPECT_TRUE(log.contain("No file logger has been configured"));
        EXPECT_TRUE(workspace->opened.empty());
    }

    QTemporaryDir logRoot;
    ASSERT_TRUE(logRoot.isValid());
    // Points the log root at the temporary folder, so the file logger writes there and the
    // expected path is known in full.
    platform::Logger::setLogRootForTesting(std::filesystem::path(logRoot.path().toStdString()));
    platform::Logger::FileConfiguration configuration;
    configuration.folderName = "Logs";
    const auto fileLogger = platform::Logger::addFileLogger("group.doctor", configuration, nullptr);
    ASSERT_NE(fileLogger, nullptr);
    // Has to run while the file logger is registered, since its folder is what gets opened. The
    // logger and the root are put back right afterwards because both outlive this test.
    view.showLogs();
    platform::Logger::removeFileLogger(fileLogger);
    platform::Logger::setLogRootForTesting(std::nullopt);
    EXPECT_EQ(workspace->opened,
              (std::vector<std::string>{"file://" + logRoot.path().toStdString() + "/group.doctor/Logs"}));
}

/// A connection-doctor tab that records the sync controllers it is handed.
class RecordingDoctorTab final : public QLabel, public ConnectionDoctorManageable {
public:
    RecordingDoctorTab() : QLabel(QStringLiteral("Sync Problems")) {}
    const std::shared_ptr<SyncController>& syncController() const override { return current; }
    void setSyncController(std::shared_ptr<SyncController> controller) override
    {
        // The copy comes first: after the move on the next line the parameter would be empty and
        // current would lose its controller. A null controller is recorded like any other.
        current = controller;
        handed.push_back(std::move(controller));
    }
    std::shared_ptr<SyncController> current;
    std::vector<std::shared_ptr<SyncController>> handed;
};

/// A sync controller that sets nothing up: nobody signs in.
std::shared_ptr<SyncController> idleSyncController()
{
    SyncController::Dependencies dependencies;
    dependencies.userController = std::make_shared<UserController>(UserController::Dependencies{});
    return SyncController::make(std::move(dependencies));
}

TEST(ConnectionDoctorView, ATabEmbeddedLaterGetsTheSyncControllerAtTheNextAssignment)
{
    const auto first = idleSyncController();
    const auto second = idleSyncController();
    ConnectionDoctorViewController view({std::make_shared<RecordingWorkspace>(), LocalizationController()});
    // Set before any tab exists, so that the empty list checked after embedding shows that the
    // stored controller is not passed on at that moment.
    view.setSyncController(first);
    EXPECT_EQ(view.syncController(), first);

    auto* tab = new RecordingDoctorTab;
    auto* notManageable = new QLabel(QStringLiteral("Sync Log"));
    view.embed(tab);
    view.prepareForSegue(notManageable);
    EXPECT_EQ(view.destinationController(), tab) << "a view that is not manageable is not remembered";
    EXPECT_TRUE(tab->handed.empty()) << "embedding hands nothing on";

    view.setSyncController(second);
    EXPECT_EQ(tab->handed, (std::vector<std::shared_ptr<SyncController>>{second}));
    // Null is handed on as well, which lets a tab drop the controller it holds; the tab's list
    // then reads second, null.
    view.setSyncController(nullptr);
    EXPECT_EQ(tab->handed, (std::vector<std::shared_ptr<SyncController>>{second, nullptr}));
    view.resize(480, 200);
    EXPECT_TRUE(keepPicture(view, QStringLiteral("connection-doctor"), QStringLiteral("controls")));
    // This label was passed to prepareForSegue and not embedded, so the test still owns it and
    // deletes it itself.
    delete notManageable;
}

TEST(DebugMenu, StartsWithoutItsDebugItems)
{
    const DebugMenu fromTitle(QStringLiteral("Debug"));
    const DebugMenu plain;
    // Goes over both constructors, since each has to leave the two item pointers null for code
    // that tests them before use.
    for (const DebugMenu* menu : {&fromTitle, &plain}) {
        EXPECT_EQ(menu->lastRemoteActivityItem, nullptr);
        EXPECT_EQ(menu->lastRemoteActivitySeparator, nullptr);
    }
}

} // namespace
} // namespace korvana::app
