/*
 * Builds the page widgets of the onboarding flow and the folder chooser that goes with them. The
 * pages hold no flow logic: user actions leave through callbacks given at construction, and state
 * comes in through setters such as setOnline and setSyncRoot. QtInfoPage is the shared frame of
 * image, title and subtitle, and the sync root and selective sync pages put their own widgets into
 * its body. openFolderPanel answers through a completion, so nothing blocks while the user
 * chooses.
 */
#include <KorvanaAppQt/QtOnboardingPages.h>

#include <KorvanaAppTexts/LocalizationController.h>

#include <QComboBox>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

namespace korvana::app {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QFont systemFontOfSize(int points, bool bold = false)
{
    // A default QFont is the application's font, so only the size and weight depart from it.
    QFont font;
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

/// A label that wraps and centres its text.
QLabel* centredLabel(const QString& value, QWidget* parent)
{
    auto* label = new QLabel(value, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

} // namespace

QtWelcomePage::QtWelcomePage(std::function<void()> signIn, QWidget* parent)
    : QWidget(parent)
    , signInButton_(new QPushButton(this))
{
    const LocalizationController texts;
    auto* message = centredLabel(text(texts.obLabelWelcomeMessage()), this);
    message->setFont(systemFontOfSize(22, true));
    auto* informative = centredLabel(text(texts.obLabelWelcomeInformative()), this);
    informative->setFont(systemFontOfSize(14));
    signInButton_->setText(text(texts.obButtonSignIn()));
    signInButton_->setDefault(true);
    // The callback moves into the connection and lives as long as it does. An empty std::function
    // would throw when called, hence the test.
    QObject::connect(signInButton_, &QPushButton::clicked, this, [signIn = std::move(signIn)] {
        if (signIn) {
            signIn();
        }
    });

    auto* layout = new QVBoxLayout(this);
    // Spare height is shared 2 to 3: 100 spare pixels put 40 above the group and 60 below, which
    // leaves it a little above the middle.
    layout->addStretch(2);
    layout->addWidget(message);
    layout->addSpacing(12);
    layout->addWidget(informative);
    layout->addSpacing(24);
    layout->addWidget(signInButton_, 0, Qt::AlignHCenter);
    layout->addStretch(3);
}

QtLoginPage::QtLoginPage(std::function<void()> openAgain, QWidget* parent)
    : QWidget(parent)
    , title_(centredLabel({}, this))
    , message_(centredLabel({}, this))
    , openAgainButton_(new QPushButton(this))
{
    const LocalizationController texts;
    title_->setFont(systemFontOfSize(19, true));
    message_->setFont(systemFontOfSize(14));
    openAgainButton_->setText(text(texts.obButtonLoginOpenBrowserAgain()));
    QObject::connect(openAgainButton_, &QPushButton::clicked, this, [openAgain = std::move(openAgain)] {
        if (openAgain) {
            openAgain();
        }
    });

    auto* layout = new QVBoxLayout(this);
    layout->addStretch(2);
    layout->addWidget(title_);
    layout->addSpacing(12);
    layout->addWidget(message_);
    layout->addSpacing(24);
    layout->addWidget(openAgainButton_, 0, Qt::AlignHCenter);
    layout->addStretch(3);
    // setOnline returns early when the value is unchanged, so the field starts at the opposite of
    // the wanted state; otherwise the labels would stay empty.
    online_ = false;
    setOnline(true);
}

void QtLoginPage::setOnline(bool online)
{
    // QtOnboardingWindow::updateButtons calls this on every redraw, so a repeated state must cost
    // nothing.
    if (online == online_) {
        return;
    }
    online_ = online;
    const LocalizationController texts;
    if (online) {
        title_->setText(text(texts.obLabelLoginContinueInBrowser()));
        message_->setText(text(texts.obLabelLoginContinueInBrowserInformative()));
    } else {
        title_->setText(text(texts.raAlertNoConnectionMessage()));
        message_->setText(text(texts.raAlertNoConnectionInformative()));
    }
    // Without a network the browser cannot load the page: it opens by
    // itself once the network is back.
    openAgainButton_->setVisible(online);
}

QtInfoPage::QtInfoPage(const QPixmap& image, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent)
    , image_(new QLabel(this))
    , title_(centredLabel(title, this))
    , subtitle_(centredLabel({}, this))
    , body_(new QVBoxLayout)
{
    image_->setPixmap(image);
    image_->setAlignment(Qt::AlignCenter);
    title_->setFont(systemFontOfSize(19, true));
    subtitle_->setFont(systemFontOfSize(17));
    // The line height needs rich text, so the subtitle is escaped first; an ampersand or angle
    // bracket in it then shows as typed.
    subtitle_->setTextFormat(Qt::RichText);
    // The subtitle's lines stay at most 20 points apart.
    subtitle_->setText(QStringLiteral("<div style=\"line-height: 20px\">%1</div>").arg(subtitle.toHtmlEscaped()));
    // A hidden label gives up its room in the layout, while the fixed spacings around it stay.
    title_->setVisible(!title.isEmpty());
    subtitle_->setVisible(!subtitle.isEmpty());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 12);
    layout->addWidget(image_);
    layout->addSpacing(12);
    layout->addWidget(title_);
    layout->addSpacing(6);
    layout->addWidget(subtitle_);
    // The body takes the height left over. Adding it here also gives it an owner, since it was
    // created without a parent.
    layout->addLayout(body_, 1);
}

QtSyncRootPage::QtSyncRootPage(const QPixmap& image, std::function<void()> otherFolder, QWidget* parent)
    : QWidget(parent)
{
    const LocalizationController texts;
    info_ = new QtInfoPage(image, text(texts.obLabelRootSyncSelectionTitle()),
                           text(texts.obLabelRootSyncSelectionSubtitle()), this);
    locationLabel_ = new QLabel(text(texts.obLabelRootSyncSelectionFolderLocation()), this);
    locationMenu_ = new QComboBox(this);
    locationMenu_->setMinimumWidth(320);
    // Item 0 stands for the folder and is still blank; setSyncRoot fills in its text. The
    // separator becomes item 1, so the entry for another folder lands at index 2, which
    // otherFolderIndex has to match.
    locationMenu_->addItem(style()->standardIcon(QStyle::SP_DirIcon), QString());
    locationMenu_->insertSeparator(1);
    locationMenu_->addItem(text(texts.obMenuItemOtherFolder()));
    // QComboBox emits activated for the user's choice alone, so setCurrentIndex below does not
    // re-enter the handler.
    QObject::connect(locationMenu_, &QComboBox::activated, this,
                     [this, otherFolder = std::move(otherFolder)](int index) {
                         if (index != otherFolderIndex) {
                             return;
                         }
                         // The pop-up goes on showing the folder.
                         locationMenu_->setCurrentIndex(0);
                         if (otherFolder) {
                             otherFolder();
                         }
                     });

    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(locationLabel_);
    row->addWidget(locationMenu_);
    row->addStretch();
    info_->body().addSpacing(18);
    info_->body().addLayout(row);
    info_->body().addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(info_);
    setSyncRoot(std::nullopt);
}

void QtSyncRootPage::setSyncRoot(const std::optional<std::filesystem::path>& folder)
{
    // No folder and an empty path look the same to the user: a dash in the menu and no tooltip.
    const QString path = folder ? QString::fromStdString(folder->string()) : QString();
    locationMenu_->setItemText(0, path.isEmpty() ? QStringLiteral("—") : path);
    // The tooltip carries the whole path, which may be wider than the box.
    locationMenu_->setItemData(0, path, Qt::ToolTipRole);
    locationMenu_->setCurrentIndex(0);
}

// Reports through completion in both outcomes. Without a visible window it answers nullopt at once
// and returns null; otherwise the answer comes later from the event loop. The returned panel
// deletes itself once finished, so a caller must not keep the pointer beyond that.
QFileDialog* openFolderPanel(QWidget* window, const std::filesystem::path& start,
                             std::function<void(std::optional<std::filesystem::path>)> completion)
{
    if (window == nullptr || !window->isVisible()) {
        completion(std::nullopt);
        return nullptr;
    }
    auto* panel = new QFileDialog(window, QString(), QString::fromStdString(start.string()));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    // The desktop's own chooser would run outside the application's loop.
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setWindowModality(Qt::WindowModal);
    QObject::connect(panel, &QFileDialog::finished, panel, [panel, completion = std::move(completion)](int result) {
        // QFileDialog can list a directory even after a cancel, so a filled list alone does not
        // mean that the user chose something; the result code is needed too.
        const auto chosen = panel->selectedFiles();
        std::optional<std::filesystem::path> folder;
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            folder = std::filesystem::path(chosen.front().toStdString());
        }
        // Deletion is deferred because the panel is still emitting the signal handled here. The
        // completion is queued on the parent window, so it is dropped if that window is destroyed
        // first.
        panel->deleteLater();
        // After the sheet has gone: what the choice leads to (an alert, the
        // chooser again) may open a sheet of its own.
        QMetaObject::invokeMethod(
            panel->parent(), [completion, folder] { completion(folder); }, Qt::QueuedConnection);
    });
    panel->open();
    return panel;
}

QtSelectiveSyncPage::QtSelectiveSyncPage(const QPixmap& image, const QString& title, const QString& subtitle,
                                         QWidget* parent)
    : QWidget(parent)
    , info_(new QtInfoPage(image, title, subtitle, this))
    , container_(new QWidget(this))
{
    // The page's image is blank: the browser takes its room.
    info_->image().setVisible(false);
    auto* containerLayout = new QVBoxLayout(container_);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    info_->body().addSpacing(8);
    info_->body().addWidget(container_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(info_);
}

// Hands the browser to the container, whose destruction then deletes it; the caller must not
// delete it as well.
void QtSelectiveSyncPage::embed(QWidget* browser)
{
    browser->setParent(container_);
    container_->layout()->addWidget(browser);
}

} // namespace korvana::app
