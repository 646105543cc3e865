/*
 * Shows folders in columns with checkboxes, driven by a SelectiveSyncBrowserController. Clicks in
 * the columns and on the select-all box go to the controller. Its answers come back through the
 * nested View, which reloads the model or refreshes its states, and through two observed
 * properties, for the select-all state and the empty view. Showing and hiding the widget is
 * reported to the controller as well.
 */
#include <KorvanaAppQt/QtSelectiveSyncBrowser.h>

#include <KorvanaAppCore/AppAlerts.h>
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppQt/CheckboxBrowserDelegate.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppQt/SelectiveSyncBrowserModel.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include <QCheckBox>
#include <QColumnView>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <utility>

namespace korvana::app {
namespace {

/// The left and right margins of the select-all checkbox.
constexpr int topInset = 19;

} // namespace

/// The controller's hold on the widget: it may outlive it, and then does
/// nothing.
class QtSelectiveSyncBrowser::View final : public SelectiveSyncBrowserView {
public:
    explicit View(QtSelectiveSyncBrowser* browser)
        : browser_(browser)
    {
    }
    ~View() override = default;

    void reloadBrowserColumns(bool /*all*/) override
    {
        // A column view reloads all its columns at once.
        if (browser_) {
            browser_->reloadKeepingCurrentFolder();
        }
    }

    void loadColumnZero() override
    {
        if (browser_) {
            browser_->model_->reload();
        }
    }

    void reloadColumnsAfterCheckboxClick(int /*clickedColumn*/) override
    {
        // The states below and above the clicked folder changed too.
        if (browser_) {
            browser_->model_->refreshStates();
        }
    }

    void presentNoConnectionAlert() override
    {
        if (!browser_) {
            return;
        }
        // window() is the top-level widget around the browser, so the alert attaches to whichever
        // window or dialog the browser is embedded in.
        showSheetOrModal(*browser_->alerts_, AppAlerts::noConnectionAlert(LocalizationController()),
                         std::make_shared<QtAlertWindow>(browser_->window()), {});
    }

private:
    // Becomes null by itself when the widget is destroyed, which the tests in the methods above
    // rely on.
    QPointer<QtSelectiveSyncBrowser> browser_;
};

QtSelectiveSyncBrowser::QtSelectiveSyncBrowser(std::shared_ptr<SelectiveSyncBrowserController> controller,
                                               std::shared_ptr<Alerts> alerts, QWidget* parent)
    : QWidget(parent)
    , controller_(std::move(controller))
    , alerts_(std::move(alerts))
    , view_(std::make_shared<View>(this))
    , model_(new SelectiveSyncBrowserModel(controller_, this))
    , delegate_(new CheckboxBrowserDelegate(this))
    , columnView_(new QColumnView(this))
    , selectAllCheckbox_(new QCheckBox(this))
    , emptyView_(new QLabel(this))
    , stack_(new QStackedWidget(this))
{
    const LocalizationController texts;

    selectAllCheckbox_->setText(QString::fromStdString(texts.ssCheckBoxSyncAllFolders()));
    selectAllCheckbox_->setTristate(true);
    // setCheckState does not emit clicked, so setting the box from code, here or in the observer,
    // does not come back as a user's click.
    selectAllCheckbox_->setCheckState(SelectiveSyncBrowserModel::checkState(controller_->selectAllState.get()));
    QObject::connect(selectAllCheckbox_, &QCheckBox::clicked, this, [this] { selectAllClicked(); });

    columnView_->setItemDelegate(delegate_);
    columnView_->setModel(model_);
    columnView_->setSelectionMode(QAbstractItemView::SingleSelection);
    columnView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    delegate_->setCheckboxClickedHandler(
        [this](const QModelIndex& index) { controller_->didClickCheckbox(model_->rowModel(index)); });
    // Every click on a row, in the checkbox or not, after the view selected it.
    QObject::connect(columnView_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        controller_->doClick(model_->rowModel(index), SelectiveSyncBrowserModel::columnOf(index));
    });

    emptyView_->setText(QString::fromStdString(texts.ssLabelNoFoldersToSelect()));
    emptyView_->setAlignment(Qt::AlignCenter);
    emptyView_->setWordWrap(true);
    stack_->addWidget(columnView_);
    stack_->addWidget(emptyView_);
    // Applies the present value; the observer further down takes care of later changes.
    stack_->setCurrentWidget(controller_->showsEmptyView.get() ? static_cast<QWidget*>(emptyView_) : columnView_);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(topInset, 0, topInset, 0);
    top->addWidget(selectAllCheckbox_);
    top->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(stack_, 1);

    selectAllObservation_ = controller_->selectAllState.observe(
        [this](const int& state) { selectAllCheckbox_->setCheckState(SelectiveSyncBrowserModel::checkState(state)); });
    emptyViewObservation_ = controller_->showsEmptyView.observe([this](const bool& empty) {
        stack_->setCurrentWidget(empty ? static_cast<QWidget*>(emptyView_) : columnView_);
    });
    // Registered last, when the model, the column view and the observers that the controller can
    // reach all exist.
    controller_->setView(view_);
}

QtSelectiveSyncBrowser::~QtSelectiveSyncBrowser() = default;

bool QtSelectiveSyncBrowser::showsEmptyView() const { return stack_->currentWidget() == emptyView_; }

void QtSelectiveSyncBrowser::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. The controller is told only of shows that the program itself causes.
    if (!event->spontaneous()) {
        controller_->viewDidAppear();
    }
}

void QtSelectiveSyncBrowser::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The same rule as in showEvent, so minimising does not count as disappearing and the two
    // reports stay paired.
    if (!event->spontaneous()) {
        controller_->viewDidDisappear();
    }
}

// QCheckBox has already stepped to its next state when clicked arrives: with three states, a box
// that was unchecked now reads as partially checked. That state goes to the controller, and the
// one it returns decides what is shown, replacing Qt's own step.
void QtSelectiveSyncBrowser::selectAllClicked()
{
    const int clicked = SelectiveSyncBrowserModel::selectionState(selectAllCheckbox_->checkState());
    const int shown = controller_->toggleSelectAllFolders(clicked);
    selectAllCheckbox_->setCheckState(SelectiveSyncBrowserModel::checkState(shown));
}

void QtSelectiveSyncBrowser::reloadKeepingCurrentFolder()
{
    // The path is copied out before the reload, because an index taken earlier cannot be relied on
    // after it. indexForPath then looks the folder up afresh.
    std::optional<std::string> current;
    if (const auto row = model_->rowModel(columnView_->currentIndex())) {
        current = row->path();
    }
    model_->reload();
    if (!current) {
        return;
    }
    const QModelIndex again = model_->indexForPath(*current);
    // The folder may be gone after the reload; the selection is then left as the reload made it.
    if (again.isValid()) {
        columnView_->selectionModel()->setCurrentIndex(again, QItemSelectionModel::ClearAndSelect);
    }
}

} // namespace korvana::app
