/*
 * Lays out the checkbox of a browser cell and turns a mouse press and release into a click.
 * hitTest remembers the cell frame when the press lands on a folder's checkbox, and handleClick
 * uses that frame for the release and clears it. A click therefore needs a successful hitTest
 * first, and each one serves for at most one callback.
 */
#include <KorvanaAppCore/CheckboxBrowserCell.h>

namespace korvana::app {

// Left-aligned and centred vertically: a frame 10 units taller than the box puts it 5 units above
// frame.y.
CellRect CheckboxBrowserCell::checkboxRect(const CellRect& frame)
{
    return {frame.x, frame.y + (frame.height - checkboxSide) / 2, checkboxSide, checkboxSide};
}

// The edge that counts as inside follows the y direction. With y 10 and height 16, a flipped view
// accepts 10 up to but not including 26, an unflipped one accepts above 10 up to and including 26.
// Boxes stacked edge to edge thus never both claim a point.
bool CheckboxBrowserCell::contains(const CellRect& rect, const CellPoint& point, bool isFlipped)
{
    if (point.x < rect.x || point.x >= rect.x + rect.width) {
        return false;
    }
    if (isFlipped) {
        return point.y >= rect.y && point.y < rect.y + rect.height;
    }
    return point.y > rect.y && point.y <= rect.y + rect.height;
}

bool CheckboxBrowserCell::hitTest(const CellRect& frame, const CellPoint& point, bool isFolderCell, bool isFlipped)
{
    // Cleared first, so a miss also forgets the frame of an earlier press.
    hitTestCellFrame.reset();
    if (isFolderCell && contains(checkboxRect(frame), point, isFlipped)) {
        hitTestCellFrame = frame;
    }
    return hitTestCellFrame.has_value();
}

void CheckboxBrowserCell::handleClick(const CellPoint& stop, bool isFlipped, bool mouseIsUp,
                                      const std::function<void()>& didClickCheckbox)
{
    // While the button is still down the remembered frame is kept, so a later call with the button
    // up can complete the click.
    if (!mouseIsUp || !hitTestCellFrame) {
        return;
    }
    const auto frame = *hitTestCellFrame;
    // Cleared before the callback runs, so a callback that leads back here cannot fire the same
    // click twice.
    hitTestCellFrame.reset();
    if (contains(checkboxRect(frame), stop, isFlipped) && didClickCheckbox) {
        didClickCheckbox();
    }
}

} // namespace korvana::app
