#pragma once

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppWindows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::app {

/// Where the terminal face writes its lines: one call per line, without the
/// line end.
using TerminalLineWriter = std::function<void(std::string_view line)>;

/// Standard output, a line at a time, flushed at once.
TerminalLineWriter standardOutputLines();

/// Alerts without a display: each alert's texts are written as lines, and the
/// button that changes nothing answers it: the one Escape chooses, else the
/// only one, else the last (where a cancelling button stands). Sheets answer
/// on the main queue, after the call returns. Questions that can wait for a
/// display are not asked.
class TerminalAlerts final : public Alerts {
public:
    explicit TerminalAlerts(TerminalLineWriter writeLine);

    int runModal(const Alert& alert) override;
    void beginSheet(const Alert& alert, const std::shared_ptr<AlertWindow>& window, Completion completion) override;
    void activateApplication() override {}
    bool canAskQuestions() const override { return false; }

    /// The answer an alert gets without a display.
    static int answerChangingNothing(const Alert& alert);

private:
    int show(const Alert& alert) const;

    TerminalLineWriter writeLine_;
};

/// The status item without a display: a line per sign-in change ("Signed in
/// as NAME", "Signed out"), per change of the status text ("Status: TEXT")
/// and, each time sync is switched on, the sync folder ("Sync folder: PATH").
class TerminalStatusItem final : public MenuBarExtrasController {
public:
    using SyncFolderReader = std::function<std::optional<std::string>()>;

    TerminalStatusItem(TerminalLineWriter writeLine, SyncFolderReader syncFolder);
    ~TerminalStatusItem() override;

    void setBackupController(std::shared_ptr<BackupController> /*controller*/) override {}
    void setFeaturesController(std::shared_ptr<FeaturesController> /*controller*/) override {}
    void setUserController(std::shared_ptr<UserController> controller) override;
    void setSyncController(std::shared_ptr<SyncController> controller) override;
    /// Starts observing, and writes the lines of the present state.
    void loadView() override;
    void setEnabled(bool /*enabled*/) override {}
    /// The terminal is always there.
    void showStatusItem() override {}

    const std::shared_ptr<UserController>& userController() const noexcept { return userController_; }

private:
    struct Observations;

    void writeSignIn();
    void writeSyncFolder();

    TerminalLineWriter writeLine_;
    SyncFolderReader syncFolder_;
    std::shared_ptr<UserController> userController_;
    std::shared_ptr<SyncController> syncController_;
    std::unique_ptr<Observations> observations_;
    std::optional<std::string> lastSignIn_;
};

/// The windows without a display: the status item writes to the terminal,
/// and the onboarding (the application's own controller) runs on its
/// defaults without a window: it signs in through the browser, checks the
/// stored sync root as the sync-folder page does (a refusal is written and
/// `exitProgram` gets 1) and completes, syncing everything. Every other
/// window is none.
std::shared_ptr<WindowFactory> terminalWindows(TerminalLineWriter writeLine,
                                               TerminalStatusItem::SyncFolderReader syncFolder,
                                               std::function<void(int status)> exitProgram);

} // namespace korvana::app
