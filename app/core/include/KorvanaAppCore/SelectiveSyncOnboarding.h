#pragma once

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

/// A rectangle or point of a browser cell, in the control view's coordinates.
struct CellRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const CellRect&, const CellRect&) = default;
};
struct CellPoint {
    double x = 0;
    double y = 0;
};

/// The click rule of the browser's folder cells: a press that lands on a
/// cell's checkbox records the cell's frame, and the mouse-up that ends the
/// tracking sends the checkbox action when it lies in the same checkbox.
class CheckboxBrowserCell {
public:
    /// The checkbox square's side; it starts at the frame's left edge and is
    /// centred vertically.
    static constexpr double checkboxSide = 18;

    /// The checkbox square of a cell frame.
    static CellRect checkboxRect(const CellRect& frame);
    /// Whether `point` lies in `rect`: left edge inside, right edge outside;
    /// in a flipped view the top edge (smaller y) inside and the bottom edge
    /// outside, else the other way round.
    static bool contains(const CellRect& rect, const CellPoint& point, bool isFlipped);

    /// A press in `frame` of a folder cell (`isFolderCell`): records the frame
    /// when the press lands on the checkbox; any other press clears it.
    /// Whether it was recorded.
    bool hitTest(const CellRect& frame, const CellPoint& point, bool isFolderCell, bool isFlipped);
    /// Tracking stopped at `stop`: with the mouse up and a recorded frame,
    /// `didClickCheckbox` runs when `stop` lies in the frame's checkbox. The
    /// frame is cleared in every case.
    void handleClick(const CellPoint& stop, bool isFlipped, bool mouseIsUp, const std::function<void()>& didClickCheckbox);

    std::optional<CellRect> hitTestCellFrame;
};

} // namespace korvana::app
