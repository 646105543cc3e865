/*
 * Holds two panels of the diagnostics window: a frame that puts a tab view above a help and a logs
 * button, and a debug page with masked tokens, the database folder and a test crash. The frame
 * remembers the embedded view if it is ConnectionDoctorManageable and hands it the sync
 * controller. That happens only inside setSyncController, so embed() has to come first for the
 * controller to reach the view. Both panels open pages and folders through dependencies_.workspace
 * and do nothing when it is null.
 */
#include <KorvanaAppQt/ConnectionDoctorViewController.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppQt/Workspace.h>
#include <KorvanaBusiness/DebugManager.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaPlatform/FileLogger.h>
#include <KorvanaPlatform/Logger.h>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <utility>

namespace korvana::app {
namespace {

QString fromUtf8(const std::string& text)
{
    // The length is passed explicitly, so a NUL inside the text does not cut it short.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// The local folder `folder` as an address the file manager opens.
QUrl folderURL(const std::filesystem::path& folder) { return QUrl::fromLocalFile(QString::fromStdString(folder.string())); }

} // namespace

ConnectionDoctorManageable::~ConnectionDoctorManageable() = default;

// The label of showLogsButton_ is read from dependencies_ during initialisation, so dependencies_
// must stay declared before it in the class.
ConnectionDoctorViewController::ConnectionDoctorViewController(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , dependencies_(std::move(dependencies))
    , layout_(new QVBoxLayout(this))
    , helpButton_(new QPushButton(QStringLiteral("?"), this))
    , showLogsButton_(new QPushButton(fromUtf8(dependencies_.texts.cdButtonShowLogs()), this))
{
    setWindowTitle(fromUtf8(dependencies_.texts.cdWindowTitleMainWindow()));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton_);
    // The stretch pushes help to one end of the row and the logs button to the other.
    buttons->addStretch();
    buttons->addWidget(showLogsButton_);
    layout_->addLayout(buttons);
    connect(helpButton_, &QPushButton::clicked, this, [this] { openHelp(); });
    connect(showLogsButton_, &QPushButton::clicked, this, [this] { showLogs(); });
}

ConnectionDoctorViewController::~ConnectionDoctorViewController() = default;

// Only records the destination, and passes nothing on. One that is not ConnectionDoctorManageable
// leaves the earlier destination in place.
void ConnectionDoctorViewController::prepareForSegue(QObject* destination)
{
    if (dynamic_cast<ConnectionDoctorManageable*>(destination) != nullptr) {
        destination_ = destination;
    }
}

void ConnectionDoctorViewController::embed(QWidget* tabView)
{
    prepareForSegue(tabView);
    // Index 0 puts the view above the button row added by the constructor, and stretch 1 gives it
    // the spare height. The layout makes this widget its parent, which then owns it.
    layout_->insertWidget(0, tabView, 1);
}

ConnectionDoctorManageable* ConnectionDoctorViewController::destinationController() const
{
    // Casting a null pointer gives null, so callers need a single check for both no destination
    // and one of the wrong type.
    return dynamic_cast<ConnectionDoctorManageable*>(destination_.data());
}

void ConnectionDoctorViewController::setSyncController(std::shared_ptr<SyncController> syncController)
{
    syncController_ = std::move(syncController);
    if (auto* destination = destinationController()) {
        destination->setSyncController(syncController_);
    }
}

void ConnectionDoctorViewController::openHelp()
{
    // The address comes from the localised texts, so it is checked before the desktop gets it:
    // strict parsing, a host, and http or https. A text such as help/index.html has neither host
    // nor scheme and is ignored. QUrl keeps schemes in lower case, so the comparison also accepts
    // HTTPS.
    const QUrl url(fromUtf8(dependencies_.texts.cdButtonHelpURL()), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        return;
    }
    if (dependencies_.workspace) {
        dependencies_.workspace->openURL(url);
    }
}

void ConnectionDoctorViewController::showLogs()
{
    const auto fileLogger = platform::Logger::fileLogger();
    // No file logger and a logger without a file both end as an empty path, so the one check below
    // covers them.
    const auto current = fileLogger ? fileLogger->currentLogFilePath() : std::filesystem::path();
    if (current.empty()) {
        AppLog::channel(AppLogChannel::flow).error("No file logger has been configured");
        return;
    }
    if (dependencies_.workspace) {
        // Opens the folder, not the file: for logs/today.log the file manager shows logs.
        dependencies_.workspace->openURL(folderURL(current.parent_path()));
    }
}

DebugMenuViewController::DebugMenuViewController(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , dependencies_(std::move(dependencies))
    , triggerCrashButton_(new QPushButton(this))
    , showDatabaseButton_(new QPushButton(this))
    , accessTokenTextField_(new QLineEdit(this))
    , refreshTokenTextField_(new QLineEdit(this))
{
    showDatabaseButton_->setText(fromUtf8(dependencies_.texts.cdDebugMenuShowDatabaseButton()));
    triggerCrashButton_->setText(fromUtf8(dependencies_.texts.cdDebugMenuCrashButton()));
    // The tokens are secrets: never shown in clear, copied or edited.
    for (QLineEdit* field : {accessTokenTextField_, refreshTokenTextField_}) {
        field->setReadOnly(true);
        // Both fields show the missing-token mark until the page is first shown and
        // viewWillAppear() fills them.
        field->setText(QString::fromLatin1(missingToken));
    }
    auto* layout = new QFormLayout(this);
    layout->addRow(QStringLiteral("Access token"), accessTokenTextField_);
    layout->addRow(QStringLiteral("Refresh token"), refreshTokenTextField_);
    layout->addRow(showDatabaseButton_);
    layout->addRow(triggerCrashButton_);
#ifdef NDEBUG
    // With NDEBUG the button is only hidden; it still exists and stays connected.
    triggerCrashButton_->setHidden(true);
#endif
    connect(showDatabaseButton_, &QPushButton::clicked, this, [this] { showDatabase(); });
    connect(triggerCrashButton_, &QPushButton::clicked, this, [this] { triggerCrash(); });
}

DebugMenuViewController::~DebugMenuViewController() = default;

void DebugMenuViewController::showEvent(QShowEvent* event)
{
    // The tokens are read again at each show, before the base class handles the event, so the page
    // does not appear with old values.
    viewWillAppear();
    QWidget::showEvent(event);
}

void DebugMenuViewController::viewWillAppear()
{
    // Both tokens stay empty with NDEBUG or without a currentTokens function, and the fields then
    // show the missing-token mark.
    DebugTokens tokens;
#ifndef NDEBUG
    if (dependencies_.currentTokens) {
        tokens = dependencies_.currentTokens();
    }
#endif
    // A token is masked; the dash of a missing one is shown as it is.
    const auto show = [](QLineEdit& field, const std::optional<std::string>& token) {
        // The echo mode is set before the text, so a token never sits in a field that displays it
        // in clear.
        field.setEchoMode(token ? QLineEdit::Password : QLineEdit::Normal);
        field.setText(token ? fromUtf8(*token) : QString::fromLatin1(missingToken));
    };
    show(*accessTokenTextField_, tokens.accessToken);
    show(*refreshTokenTextField_, tokens.refreshToken);
}

void DebugMenuViewController::showDatabase()
{
    if (dependencies_.syncDataDirectory && dependencies_.workspace) {
        dependencies_.workspace->openURL(folderURL(*dependencies_.syncDataDirectory));
    }
}

void DebugMenuViewController::triggerCrash()
{
    AppLog::channel(AppLogChannel::flow).error(testCrashMessage);
    // abort() runs no destructors and flushes no buffers, so the message has to be written out
    // first.
    platform::Logger::flush();
    std::abort();
}

DebugTokens DebugMenuViewController::tokensOf(business::BusinessFacade& facade)
{
#ifndef NDEBUG
    auto& tokens = facade.debug().tokens();
    return DebugTokens{tokens.accessToken(), tokens.refreshToken()};
#else
    // With NDEBUG the facade is not asked at all and the result holds no tokens; the cast only
    // silences the unused parameter warning.
    static_cast<void>(facade);
    return {};
#endif
}

DebugMenu::DebugMenu(QWidget* parent) : QMenu(parent) {}

DebugMenu::DebugMenu(const QString& title, QWidget* parent) : QMenu(title, parent) {}

DebugMenu::~DebugMenu() = default;

} // namespace korvana::app
