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
    loaded_ = true;
    if (makeBrowser_) {
        browserController_ = makeBrowser_();
    }
    if (browserController_) {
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

} // namespace korvana::app
