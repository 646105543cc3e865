#pragma once

#include <KorvanaAppTexts/LocalizationController.h>

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace korvana::business {
class BusinessFacade;
}

namespace korvana::app {

class SyncController;
class Workspace;

/// A view of the connection-doctor window that works with the sync
/// controller the window hands it.
class ConnectionDoctorManageable {
public:
    virtual ~ConnectionDoctorManageable();
    virtual const std::shared_ptr<SyncController>& syncController() const = 0;
    virtual void setSyncController(std::shared_ptr<SyncController> syncController) = 0;

protected:
    ConnectionDoctorManageable() = default;
    ConnectionDoctorManageable(const ConnectionDoctorManageable&) = default;
    ConnectionDoctorManageable& operator=(const ConnectionDoctorManageable&) = default;
};

/// The connection-doctor window's outer view: it hands the sync controller on
/// to the embedded tab view, opens the online help and shows the folder of
/// the current log file. Main thread only.
class ConnectionDoctorViewController final : public QWidget, public ConnectionDoctorManageable {
public:
    struct Dependencies {
        std::shared_ptr<Workspace> workspace;
        LocalizationController texts;
    };

    explicit ConnectionDoctorViewController(Dependencies dependencies, QWidget* parent = nullptr);
    ~ConnectionDoctorViewController() override;

    /// Before `destination` is embedded: a manageable view is remembered as
    /// the one the sync controller is handed on to.
    void prepareForSegue(QObject* destination);
    /// Embeds `tabView` above the window's buttons, preparing it first.
    void embed(QWidget* tabView);
    /// The embedded manageable view, or null.
    ConnectionDoctorManageable* destinationController() const;

    const std::shared_ptr<SyncController>& syncController() const override { return syncController_; }
    /// Stores the controller and hands it to the embedded view, if any.
    void setSyncController(std::shared_ptr<SyncController> syncController) override;

    /// Opens the help address of the text table in the browser; nothing
    /// when the text is no http or https address.
    void openHelp();
    /// Opens the folder of the current log file in the file manager; without
    /// a file logger that has a file, one error line and nothing else.
    void showLogs();

    QPushButton* helpButton() const noexcept { return helpButton_; }
    QPushButton* showLogsButton() const noexcept { return showLogsButton_; }

private:
    Dependencies dependencies_;
    std::shared_ptr<SyncController> syncController_;
    QPointer<QObject> destination_;
    QVBoxLayout* layout_;
    QPushButton* helpButton_;
    QPushButton* showLogsButton_;
};

/// The current tokens, as the debug view shows them.
struct DebugTokens {
    std::optional<std::string> accessToken;
    std::optional<std::string> refreshToken;
};

/// The connection doctor's debug tab: the current tokens (masked), the sync
/// data folder and, in debug builds, a button that ends the program with a
/// test crash. Main thread only.
class DebugMenuViewController final : public QWidget {
public:
    /// The text a missing token is shown as.
    static constexpr const char* missingToken = "-";
    /// What the test crash ends the program with.
    static constexpr const char* testCrashMessage = "DebugMenu: TestCrash";

    struct Dependencies {
        /// Reads the business facade's tokens; asked in debug builds only.
        std::function<DebugTokens()> currentTokens;
        /// The sync data folder; none when the system gives no folder for
        /// application data.
        std::optional<std::filesystem::path> syncDataDirectory;
        std::shared_ptr<Workspace> workspace;
        LocalizationController texts;
    };

    /// Loads the view: the buttons get their titles; the token fields are
    /// read-only and masked.
    explicit DebugMenuViewController(Dependencies dependencies, QWidget* parent = nullptr);
    ~DebugMenuViewController() override;

    /// Before the view appears: the token fields show the current tokens
    /// ("-" for a missing one). A release build shows "-" and reads none.
    void viewWillAppear();
    /// Opens the sync data folder in the file manager.
    void showDatabase();
    /// Ends the process abnormally with `testCrashMessage`.
    [[noreturn]] void triggerCrash();

    /// The business facade's current tokens (debug builds; none otherwise).
    static DebugTokens tokensOf(business::BusinessFacade& facade);

    QPushButton* triggerCrashButton() const noexcept { return triggerCrashButton_; }
    QPushButton* showDatabaseButton() const noexcept { return showDatabaseButton_; }
    QLineEdit* accessTokenTextField() const noexcept { return accessTokenTextField_; }
    QLineEdit* refreshTokenTextField() const noexcept { return refreshTokenTextField_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    Dependencies dependencies_;
    QPushButton* triggerCrashButton_;
    QPushButton* showDatabaseButton_;
    QLineEdit* accessTokenTextField_;
    QLineEdit* refreshTokenTextField_;
};

/// A menu with two places for debug items, filled by whoever builds it; both
/// start empty.
class DebugMenu final : public QMenu {
public:
    explicit DebugMenu(QWidget* parent = nullptr);
    explicit DebugMenu(const QString& title, QWidget* parent = nullptr);
    ~DebugMenu() override;

    QPointer<QAction> lastRemoteActivityItem;
    QPointer<QAction> lastRemoteActivitySeparator;
};

} // namespace korvana::app
