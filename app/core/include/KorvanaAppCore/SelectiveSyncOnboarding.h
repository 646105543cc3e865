#pragma once

#include <KorvanaAppCore/CheckboxBrowserCell.h>
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>

#include <functional>
#include <memory>
#include <optional>

namespace korvana::app {

/// What the folder page tells the onboarding window.
class SelectiveSyncOnboardingViewControllerDelegate {
public:
    virtual ~SelectiveSyncOnboardingViewControllerDelegate();
    virtual void selectiveSyncOnboardingViewWillAppear() = 0;
    virtual void selectiveSyncOnboardingViewWillDisappear() = 0;
    /// The page's browser has loaded its folder tree.
    virtual void selectiveSyncOnboardingDidLoadRootNode() = 0;

protected:
    SelectiveSyncOnboardingViewControllerDelegate() = default;
    SelectiveSyncOnboardingViewControllerDelegate(const SelectiveSyncOnboardingViewControllerDelegate&) = default;
    SelectiveSyncOnboardingViewControllerDelegate& operator=(const SelectiveSyncOnboardingViewControllerDelegate&) =
        default;
};

/// The onboarding's last page: the selective-sync browser the preferences
/// use, embedded, reporting to the onboarding window when it has loaded and
/// when the page goes away. Main thread.
class SelectiveSyncOnboardingViewController final : public SelectiveSyncBrowserControllerDelegate,
                                                    public std::enable_shared_from_this<SelectiveSyncOnboardingViewController> {
    struct PrivateTag {};

public:
    /// Makes the browser (none: the page stays empty).
    using BrowserMaker = std::function<std::shared_ptr<SelectiveSyncBrowserController>()>;

    static std::shared_ptr<SelectiveSyncOnboardingViewController> make(BrowserMaker makeBrowser);
    SelectiveSyncOnboardingViewController(PrivateTag, BrowserMaker makeBrowser);

    void setDelegate(std::weak_ptr<SelectiveSyncOnboardingViewControllerDelegate> delegate)
    {
        delegate_ = std::move(delegate);
    }

    /// Makes the browser (once) and becomes its delegate.
    void loadView();
    void viewWillAppear();
    void viewWillDisappear();

    /// The embedded browser; none before `loadView` or when none was made.
    const std::shared_ptr<SelectiveSyncBrowserController>& browserController() const noexcept
    {
        return browserController_;
    }

    // SelectiveSyncBrowserControllerDelegate
    void selectiveSyncBrowserControllerDidLoadRootNode(SelectiveSyncBrowserController& controller) override;

private:
    BrowserMaker makeBrowser_;
    std::shared_ptr<SelectiveSyncBrowserController> browserController_;
    std::weak_ptr<SelectiveSyncOnboardingViewControllerDelegate> delegate_;
    bool loaded_ = false;
};

} // namespace korvana::app
