/*
 * Connects a folder browser to the onboarding screen and decides when a mouse press and release
 * count as a checkbox click. The controller builds its browser through an injected factory,
 * registers itself as the browser's delegate and passes appearance and root-loaded events on to
 * its own delegate, which it holds weakly. The cell works in two steps: hitTest remembers the
 * pressed frame, and handleClick uses it up on release.
 */
#include <KorvanaAppCore/SelectiveSyncOnboarding.h>

namespace korvana::app {

SelectiveSyncOnboardingViewControllerDelegate::~SelectiveSyncOnboardingViewControllerDelegate() = default;

std::shared_ptr<SelectiveSyncOnboardingViewController> SelectiveSyncOnboardingViewController::make(BrowserMaker makeBrowser)
{
    return std::make_shared<SelectiveSyncOnboardingViewController>(PrivateTag{}, std::move(makeBrowser));
}

SelectiveSyncOnboardingViewController::SelectiveSyncOnboardingViewController(PrivateTag, BrowserMaker makeBrowser)
    : makeBrowser_(std::move(makeBrowser))
{
}

void SelectiveSyncOnboardingViewController::loadView()
{
    if (loaded_) {
        return;
    }
    // The flag is set before the factory runs, so a factory that returns null is not tried again
    // by a later call.
    loaded_ = true;
    if (makeBrowser_) {
        browserController_ = makeBrowser_();
    }
    if (browserController_) {
        // shared_from_this needs an owning shared_ptr, which make provides. The browser is handed
        // a weak pointer, so the two do not keep each other alive.
        browserController_->setDelegate(std::weak_ptr<SelectiveSyncBrowserControllerDelegate>(shared_from_this()));
    }
}

void SelectiveSyncOnboardingViewController::viewWillAppear()
{
    if (const auto delegate = delegate_.lock()) {
        delegate->selectiveSyncOnboardingViewWillAppear();
    }
}

void SelectiveSyncOnboardingViewController::viewWillDisappear()
{
    if (const auto delegate = delegate_.lock()) {
        delegate->selectiveSyncOnboardingViewWillDisappear();
    }
}

void SelectiveSyncOnboardingViewController::selectiveSyncBrowserControllerDidLoadRootNode(
    SelectiveSyncBrowserController& /*controller*/)
{
    if (const auto delegate = delegate_.lock()) {
        delegate->selectiveSyncOnboardingDidLoadRootNode();
    }
}

CellRect CheckboxBrowserCell::checkboxRect(const CellRect& frame)
{
    return {frame.x, frame.y + (frame.height - checkboxSide) / 2, checkboxSide, checkboxSide};
}

bool CheckboxBrowserCell::contains(const CellRect& rect, const CellPoint& point, bool isFlipped)
{
    if (point.x < rect.x || point.x >= rect.x + rect.width) {
        return false;
    }
    // Flipped coordinates include the smaller y edge and leave out the larger one; unflipped ones
    // do the opposite. With y 10 and height 5, flipped accepts 10 but not 15, unflipped 15 but not
    // 10.
    if (isFlipped) {
        return point.y >= rect.y && point.y < rect.y + rect.height;
    }
    return point.y > rect.y && point.y <= rect.y + rect.height;
}

bool CheckboxBrowserCell::hitTest(const CellRect& frame, const CellPoint& point, bool isFolderCell, bool isFlipped)
{
    // Clearing first keeps the frame of an earlier press from surviving a miss.
    hitTestCellFrame.reset();
    if (isFolderCell && contains(checkboxRect(frame), point, isFlipped)) {
        hitTestCellFrame = frame;
    }
    return hitTestCellFrame.has_value();
}

void CheckboxBrowserCell::handleClick(const CellPoint& stop, bool isFlipped, bool mouseIsUp,
                                      const std::function<void()>& didClickCheckbox)
{
    if (!mouseIsUp || !hitTestCellFrame) {
        return;
    }
    // The frame is copied and cleared before the callback runs, so one press yields at most one
    // click, even if the release lands outside the box.
    const auto frame = *hitTestCellFrame;
    hitTestCellFrame.reset();
    if (contains(checkboxRect(frame), stop, isFlipped) && didClickCheckbox) {
        didClickCheckbox();
    }
}

} // namespace korvana::app
