// The onboarding's page list and the click rule of the folder browser's
// checkbox cells.

#include <KorvanaAppCore/OnboardingWindowController.h>
#include <KorvanaAppCore/SelectiveSyncOnboarding.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::app {
namespace {

using Kind = OnboardingPage::Kind;

// Building the list asks the callback once for each of five images, and the pages come back only
// if it agrees to them all. The loop then compares every page with its row in the table.
TEST(OnboardingPageList, SevenPagesWithTheirImagesTextsAndScrolling)
{
    std::vector<std::string> asked;
    const auto pages = makeOnboardingPages([&](std::string_view image) {
        asked.emplace_back(image);
        return true;
    });
    // The order of asking is not the page order: the blank image is asked for first but belongs to
    // the last page.
    EXPECT_EQ(asked, (std::vector<std::string>{"OnboardingGenericBlank", "OnboardingGenericDevice",
                                               "OnboardingMenuBarExtras", "OnboardingSecurity", "OnboardingSharing"}));
    const LocalizationController texts;
    // An empty title or subtitle means the page carries none, and asks tells whether going back
    // from the page raises a question first.
    struct Expected {
        Kind kind;
        std::string_view identifier;
        std::string_view image;
        std::optional<std::string> title;
        std::optional<std::string> subtitle;
        bool scrollable;
        bool backwards;
        bool asks;
    };
    // Two pages refuse scrolling backwards, for different reasons: the first information page asks
    // a question before going back, while the last page cannot be scrolled at all and asks
    // nothing.
    const std::vector<Expected> expected = {
        {Kind::welcome, "WelcomeViewController", "", std::nullopt, std::nullopt, true, true, false},
        {Kind::login, "LoginViewController", "", std::nullopt, std::nullopt, true, true, false},
        {Kind::info, "InfoViewController", "OnboardingMenuBarExtras", texts.obLabelTitle1(), texts.obLabelSubtitle1(),
         true, false, true},
        {Kind::info, "InfoViewController", "OnboardingSharing", texts.obLabelTitle2(), texts.obLabelSubtitle2(), true,
         true, false},
        {Kind::info, "InfoViewController", "OnboardingSecurity", texts.obLabelTitle3(), texts.obLabelSubtitle3(), true,
         true, false},
        {Kind::syncRoot, "SyncRootSelectionViewController", "OnboardingGenericDevice", std::nullopt, std::nullopt, true,
         true, false},
        {Kind::selectiveSync, "SelectiveSyncOnboardingViewController", "OnboardingGenericBlank",
         texts.obLabelSelectiveSyncTitle(), texts.obLabelSelectiveSyncSubtitle(), false, false, false},
    };
    // Must stop the test on a mismatch, because the loop indexes expected with positions taken
    // from pages.
    ASSERT_EQ(pages.size(), expected.size());
    // Collects the addresses of the behaviour objects. Seven different ones prove that no two
    // pages share a behaviour, so changing one page's scrolling cannot alter another's.
    std::set<const ScrollingBehavior*> behaviours;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& page = *pages[i];
        const auto& want = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(page.kind(), want.kind);
        EXPECT_EQ(page.viewControllerIdentifier(), want.identifier);
        EXPECT_EQ(page.image(), want.image);
        EXPECT_EQ(page.title.get(), want.title);
        EXPECT_EQ(page.subtitle.get(), want.subtitle);
        EXPECT_EQ(page.scrollingBehavior().isScrollable, want.scrollable);
        EXPECT_EQ(page.scrollingBehavior().isBackwardsScrollable, want.backwards);
        EXPECT_EQ(page.scrollingBehavior().navigateBackAlert.has_value(), want.asks);
        // Only the login page shows refresh; information pages show back and
        // forward and keep the window open.
        EXPECT_EQ(page.isRefreshButtonHidden(), want.kind != Kind::login);
        // Covers everything after welcome and login, so the sync folder and folder-choice pages
        // count here too, not just those of kind info.
        const bool info = i >= 2;
        EXPECT_EQ(page.isBackButtonHidden(), !info);
        EXPECT_EQ(page.isForwardButtonHidden(), !info);
        EXPECT_EQ(page.isWindowCloseButtonDisabled(), info);
        behaviours.insert(&page.scrollingBehavior());
    }
    EXPECT_EQ(behaviours.size(), pages.size());

    // The button order matters, since an answer is told apart by position: the first button signs
    // in again, the second cancels.
    const auto& alert = *pages[2]->scrollingBehavior().navigateBackAlert;
    EXPECT_EQ(alert.messageText, texts.obAlertSignInMessage());
    EXPECT_EQ(alert.informativeText, texts.obAlertSignInInformative());
    ASSERT_EQ(alert.buttons.size(), 2U);
    EXPECT_EQ(alert.buttons[0].title, texts.obAlertButtonSignInAgain());
    EXPECT_EQ(alert.buttons[1].title, texts.obAlertButtonSignInCancel());
}

TEST(OnboardingPageList, AMissingImageLeavesWelcomeAndLogin)
{
    // Takes the first and the last image asked for. Either one missing drops all five later pages,
    // not only the page that would show it.
    for (const std::string_view missing : {"OnboardingGenericBlank", "OnboardingSharing"}) {
        const auto pages = makeOnboardingPages([&](std::string_view image) { return image != missing; });
        ASSERT_EQ(pages.size(), 2U) << missing;
        EXPECT_EQ(pages[0]->kind(), Kind::welcome);
        EXPECT_EQ(pages[1]->kind(), Kind::login);
    }
}

// A click has two halves: hitTest records the cell frame when the press lands in the checkbox, and
// handleClick sends the action only if a frame is recorded and the mouse goes up inside that
// checkbox.
TEST(CheckboxCellClick, OnlyAMouseUpInTheRecordedCheckboxSendsTheAction)
{
    // The 18-point square starts at the frame's left edge and is centred in its height: 40 + (24 -
    // 18) / 2 = 43.
    const CellRect frame{100, 40, 200, 24};
    // The square: x 100 to 118, y 43 to 61 (centred in the row).
    EXPECT_EQ(CheckboxBrowserCell::checkboxRect(frame), (CellRect{100, 43, 18, 18}));
    const CellPoint centre{109, 52};
    int actions = 0;
    const auto count = [&] { ++actions; };

    CheckboxBrowserCell cell;
    ASSERT_TRUE(cell.hitTest(frame, centre, true, true));
    // 19 points right of x, vertically centred: outside the 18-point square.
    cell.handleClick({119, 52}, true, true, count);
    EXPECT_EQ(actions, 0);
    // A mouse-up that misses still uses up the press, so a later one in the checkbox could not
    // send the action.
    EXPECT_FALSE(cell.hitTestCellFrame);

    // A press outside the checkbox, or on a cell that is no folder, records
    // nothing: the mouse-up in the checkbox sends nothing.
    EXPECT_FALSE(cell.hitTest(frame, {130, 52}, true, true));
    cell.handleClick(centre, true, true, count);
    EXPECT_FALSE(cell.hitTest(frame, centre, false, true));
    cell.handleClick(centre, true, true, count);
    EXPECT_EQ(actions, 0);

    // A stop without the mouse going up keeps nothing either.
    ASSERT_TRUE(cell.hitTest(frame, centre, true, true));
    cell.handleClick(centre, true, false, count);
    EXPECT_EQ(actions, 0);
    // The recorded frame survives a stop without a mouse-up. The next click below relies on it, as
    // no new press comes in between.
    EXPECT_TRUE(cell.hitTestCellFrame);

    // Two mouse-ups after one press: one action.
    cell.handleClick({117.5, 60}, true, true, count);
    // The point lies just inside the right and lower edges at 118 and 61, so only the frame
    // cleared by the first mouse-up keeps this one from counting.
    cell.handleClick({117.5, 60}, true, true, count);
    EXPECT_EQ(actions, 1);
}

// Of the two horizontal edges exactly one belongs to the square, and flippedness decides which.
// With y from 10 to 28, a flipped view takes 10 and refuses 28, and an unflipped one does the
// reverse. On the x axis the left edge is in, while 18 is out and 17.9 still in.
TEST(CheckboxCellClick, TheEdgesFollowTheViewsFlippedness)
{
    const CellRect square{0, 10, 18, 18};
    struct Case {
        CellPoint point;
        bool flipped;
        bool inside;
    };
    for (const auto& c : std::vector<Case>{{{0, 10}, true, true},
                                           {{0, 28}, true, false},
                                           {{0, 10}, false, false},
                                           {{0, 28}, false, true},
                                           {{18, 20}, true, false},
                                           {{17.9, 20}, false, true}}) {
        EXPECT_EQ(CheckboxBrowserCell::contains(square, c.point, c.flipped), c.inside)
            << c.point.x << "," << c.point.y << (c.flipped ? " flipped" : "");
    }
}

} // namespace
} // namespace korvana::app
