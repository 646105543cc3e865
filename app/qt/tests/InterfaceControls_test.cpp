// The flat button, the toolbar item validated by its action's target and the
// preference tabs' icon names.
#include <KorvanaAppQt/DisableableToolbarItem.h>
#include <KorvanaAppQt/FlatButton.h>
#include <KorvanaAppQt/PreferenceTabIcons.h>

#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;
using qttest::runLoopUntil;

/// A window with a white background and one flat button in it.
struct FlatButtonWindow {
    // The white fill gives the tests a known colour behind the button, so a clear background can
    // be told from a painted one.
    FlatButtonWindow()
    {
        window.resize(200, 80);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, Qt::white);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        button = new FlatButton(&window);
        // The button covers x 20 to 179 and y 20 to 59. The point (24, 24) thus lies 4 pixels
        // inside its corner, clear of the 2-pixel border and still within a corner radius of 6.
        button->setGeometry(20, 20, 160, 40);
        button->setText(QStringLiteral("Continue"));
    }

    /// The window as drawn now.
    QImage picture() { return window.grab().toImage(); }
    /// A point of the button's background away from its title.
    static constexpr QPoint backgroundPoint{24, 24};

    QWidget window;
    // A child of the window, which destroys it, so the pointer is valid as long as this struct
    // lives.
    FlatButton* button;
};

// Follows one button from its first values to a styled and pressed one, comparing the layer's
// values with the pixels drawn. The order counts: later checks build on the radius and colours set
// earlier.
TEST(FlatButton, StartsClearAndSquareAndShowsTheHighlightOnlyWhilePressed)
{
    FlatButtonWindow shown;
    FlatButton& button = *shown.button;
    // The values before the description's: kept, but not on the layer.
    EXPECT_EQ(button.backgroundNSColor(), QColor(Qt::transparent));
    EXPECT_EQ(button.textColor(), QApplication::palette().color(QPalette::ButtonText));
    EXPECT_EQ(button.shadowNSColor(), QColor(Qt::black));
    EXPECT_EQ(button.shadowOpacity(), 1.0F);
    button.awakeFromInterface();
    ASSERT_TRUE(button.layer().has_value());
    EXPECT_EQ(button.layer()->borderWidth, 0);
    EXPECT_EQ(button.layer()->cornerRadius, 0);
    // The property itself reads 1 at this stage, as checked above, so property and layer differ
    // until a value is set.
    EXPECT_EQ(button.layer()->shadowOpacity, 0.0F) << "no shadow until the description sets one";
    EXPECT_EQ(shown.picture().pixelColor(FlatButtonWindow::backgroundPoint), QColor(Qt::white))
        << "a clear background shows the window through";
    EXPECT_TRUE(keepPicture(shown.window, QStringLiteral("flat-button-clear"), QStringLiteral("controls")));

    // A value set afterwards reaches the layer at once, before any drawing.
    button.setCornerRadius(6);
    EXPECT_EQ(button.layer()->cornerRadius, 6);

    // Values are set by name here, the way an interface description gives them, and a true answer
    // means that both name and kind were accepted.
    ASSERT_TRUE(button.setInterfaceValue("backgroundNSColor", QColor(Qt::blue)));
    ASSERT_TRUE(button.setInterfaceValue("highlightedBackgroundNSColor", QColor(Qt::red)));
    ASSERT_TRUE(button.setInterfaceValue("borderWidth", 2));
    ASSERT_TRUE(button.setInterfaceValue("borderNSColor", QColor(Qt::darkBlue)));
    EXPECT_EQ(shown.picture().pixelColor(FlatButtonWindow::backgroundPoint), QColor(Qt::blue));
    EXPECT_TRUE(keepPicture(shown.window, QStringLiteral("flat-button"), QStringLiteral("controls")));
    // setDown() changes the pressed state without a mouse event, so the highlight can be drawn and
    // read off at leisure.
    button.setDown(true);
    EXPECT_EQ(shown.picture().pixelColor(FlatButtonWindow::backgroundPoint), QColor(Qt::red));
    EXPECT_EQ(button.layer()->backgroundColor, QColor(Qt::red));
    EXPECT_TRUE(keepPicture(shown.window, QStringLiteral("flat-button-pressed"), QStringLiteral("controls")));
    button.setDown(false);
    EXPECT_EQ(shown.picture().pixelColor(FlatButtonWindow::backgroundPoint), QColor(Qt::blue));
    EXPECT_EQ(button.layer()->backgroundColor, QColor(Qt::blue));
}

TEST(FlatButton, OnlyAButtonWithAFontOfItsOwnDrawsItsTitleInTheTextColour)
{
    // Both rounds set the same green text colour; the font is the one difference, so it alone
    // decides whether the title turns green.
    for (const bool ownFont : {true, false}) {
        SCOPED_TRACE(ownFont ? "own font" : "window's font");
        FlatButtonWindow shown;
        FlatButton& button = *shown.button;
        if (ownFont) {
            // Large and bold, so that the strokes are wide enough to leave pixels of the full
            // colour.
            QFont font = button.font();
            font.setPointSize(20);
            font.setBold(true);
            button.setFont(font);
        }
        ASSERT_TRUE(button.setInterfaceValue("textColor", QColor(Qt::green)));
        button.awakeFromInterface();
        EXPECT_EQ(button.hasAttributedTitle(), ownFont);

        const QImage picture = shown.picture();
        bool greenTitle = false;
        // Scans exactly the button's rectangle and stops at the first match.
        for (int y = 20; y < 60 && !greenTitle; ++y) {
            for (int x = 20; x < 180 && !greenTitle; ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                // The limits allow for smoothed edges but exclude the rest: pure green is (0, 255,
                // 0) and passes, while white has red 255 and a pixel halfway between them red of
                // about 128, both above 80.
                greenTitle = pixel.green() > 150 && pixel.red() < 80 && pixel.blue() < 80;
            }
        }
        EXPECT_EQ(greenTitle, ownFont);
        EXPECT_TRUE(keepPicture(shown.window, ownFont ? QStringLiteral("flat-button-own-font")
                                                      : QStringLiteral("flat-button-window-font"),
                                QStringLiteral("controls")));
    }
}

TEST(FlatButton, RefusesNamesItDoesNotHaveAndValuesOfTheWrongKind)
{
    FlatButtonWindow shown;
    FlatButton& button = *shown.button;
    EXPECT_FALSE(button.setInterfaceValue("fillColor", QColor(Qt::blue)));
    EXPECT_FALSE(button.setInterfaceValue("backgroundNSColor", QStringLiteral("blue")));
    EXPECT_FALSE(button.setInterfaceValue("cornerRadius", QStringLiteral("round")));
    // A refused value must leave the old one in place, not a default made from the failed
    // conversion.
    EXPECT_EQ(button.backgroundNSColor(), QColor(Qt::transparent));
    EXPECT_EQ(button.cornerRadius(), 0);
    EXPECT_TRUE(button.setInterfaceValue("shadowOpacity", 0.5));
    // 0.5 has an exact binary form, so going from double to float loses nothing and the plain
    // comparison holds.
    EXPECT_EQ(button.layer()->shadowOpacity, 0.5F);
}

/// A controller that handles "save:" and answers its validation as told,
/// through whichever protocols it adopts.
class ScriptedTarget : public QWidget, public ActionTarget {
public:
    // Answers for a single action, so a test can give an item another action, such as "print:", to
    // make this target unsuitable.
    bool respondsToAction(std::string_view action) const override { return action == "save:"; }
    bool answer = false;
    // The derived targets note each validation here by protocol, so a test sees which one was used
    // and how often.
    std::vector<std::string> asked;
};

// Adopts both protocols, to show which of them is preferred when a target offers the two.
class UserInterfaceTarget final : public ScriptedTarget,
                                  public UserInterfaceValidations,
                                  public ToolbarItemValidation {
public:
    bool validateUserInterfaceItem(const ToolbarItem& /*item*/) override
    {
        asked.emplace_back("user interface");
        return answer;
    }
    bool validateToolbarItem(const ToolbarItem& /*item*/) override
    {
        asked.emplace_back("toolbar");
        return answer;
    }
};

class ToolbarOnlyTarget final : public ScriptedTarget, public ToolbarItemValidation {
public:
    bool validateToolbarItem(const ToolbarItem& item) override
    {
        asked.push_back("toolbar " + item.itemIdentifier());
        return answer;
    }
};

// Handles the action but adopts no validation protocol, which counts as consent: its control ends
// up enabled.
class UnvalidatingTarget final : public ScriptedTarget {};

TEST(DisableableToolbarItem, TheTargetsValidationEnablesTheControl)
{
    UserInterfaceTarget both;
    ToolbarOnlyTarget toolbarOnly;
    UnvalidatingTarget neither;
    struct Case {
        const char* name;
        // Held as a plain QObject, so the protocols a target adopts have to be found out at run
        // time.
        QObject* target;
        bool answer;
        bool enabled;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"user-interface validation, no", &both, false, false, {"user interface"}},
        {"user-interface validation, yes", &both, true, true, {"user interface"}},
        {"toolbar validation, no", &toolbarOnly, false, false, {"toolbar save"}},
        {"toolbar validation, yes", &toolbarOnly, true, true, {"toolbar save"}},
        {"no validation", &neither, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The targets are shared by all cases, so their records are emptied and their answers set
        // before each one.
        both.asked.clear();
        toolbarOnly.asked.clear();
        both.answer = toolbarOnly.answer = c.answer;
        DisableableToolbarItem item("save");
        auto* control = new QPushButton(QStringLiteral("Save"));
        // The control starts in the opposite state, so the check passes only if validate() really
        // changed it. In the "no validation" case this means going from disabled to enabled.
        control->setEnabled(!c.enabled);
        item.setView(control);
        item.setAction("save:");
        item.setTarget(c.target);
        item.validate();
        EXPECT_EQ(control->isEnabled(), c.enabled);
        // For the target without validation the comparison falls to toolbarOnly, which was emptied
        // above and must still be empty.
        EXPECT_EQ(c.target == &both ? both.asked : toolbarOnly.asked, c.asked);
    }
}

TEST(DisableableToolbarItem, LeavesTheViewAloneWithoutControlActionOrTarget)
{
    ToolbarOnlyTarget target;
    const ToolbarOnlyTarget otherAction;
    struct Case {
        const char* name;
        bool controlView;
        std::string action;
        QObject* target;
    };
    // Each row lacks one thing the validation needs. The target's answer stays false, so a control
    // that was validated after all would end up disabled and be noticed.
    const Case cases[] = {
        {"a label", false, "save:", &target},
        {"no action", true, "", &target},
        {"a target that does not handle the action", true, "print:", &target},
        {"no target in the focused chain", true, "save:", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target.asked.clear();
        DisableableToolbarItem item("save");
        // The cast gives both branches a common type; a push button and a label pointer would not
        // fit into one conditional expression.
        QWidget* view = c.controlView ? static_cast<QWidget*>(new QPushButton(QStringLiteral("Save")))
                                      : new QLabel(QStringLiteral("Save"));
        item.setView(view);
        item.setAction(c.action);
        item.setTarget(c.target);
        item.validate();
        EXPECT_TRUE(view->isEnabled());
        EXPECT_TRUE(target.asked.empty());
    }
}

TEST(DisableableToolbarItem, WithoutATargetTheFocusedWidgetsChainAnswers)
{
    // The window's controller holds a field that has the focus; the toolbar
    // item names no target.
    ToolbarOnlyTarget controller;
    controller.resize(320, 120);
    auto* layout = new QVBoxLayout(&controller);
    auto* toolbar = new QToolBar(&controller);
    layout->addWidget(toolbar);
    auto* field = new QLineEdit(&controller);
    layout->addWidget(field);
    // Given no target on purpose: the search starts at the focused field, which doesn't handle
    // "save:", and goes up to its parent, the controller.
    auto* item = new DisableableToolbarItem("save", toolbar);
    auto* control = new QPushButton(QStringLiteral("Save"));
    item->setView(control);
    item->setAction("save:");
    toolbar->addAction(item);
    controller.show();
    // A widget gets the keyboard focus when its window is active, and the change may need the
    // event loop, hence the wait before validating.
    QApplication::setActiveWindow(&controller);
    field->setFocus();
    ASSERT_TRUE(runLoopUntil([&] { return QApplication::focusWidget() == field; }));

    controller.answer = false;
    validateToolbar(*toolbar);
    EXPECT_FALSE(control->isEnabled());
    EXPECT_TRUE(keepPicture(controller, QStringLiteral("toolbar-item-disabled"), QStringLiteral("controls")));
    controller.answer = true;
    validateToolbar(*toolbar);
    EXPECT_TRUE(control->isEnabled());
    // Two entries for two calls show that the controller was asked again on the second validation
    // and that the first answer was not reused.
    EXPECT_EQ(controller.asked, (std::vector<std::string>{"toolbar save", "toolbar save"}));
}

// Checks the plain name table first, then an instance that asks for the design through a callback,
// and last the shared instance.
TEST(PreferenceTabIcons, NamesFollowTheDesignAskedOnceAndKept)
{
    struct Case {
        PreferenceTab tab;
        std::string_view current;
        std::string_view older;
    };
    const Case cases[] = {
        {PreferenceTab::general, "GeneralToolbarIcon_macOS11+", "GeneralToolbarIcon"},
        {PreferenceTab::selectiveSync, "SelectiveSyncToolbarIcon_macOS11+", "SelectiveSyncToolbarIcon"},
        {PreferenceTab::backupRestore, "BackupRestoreToolbarIcon_macOS11+", "BackupRestoreToolbarIcon"},
        {PreferenceTab::softwareUpdate, "SoftwareUpdateToolbarIcon_macOS11+", "SoftwareUpdateToolbarIcon"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preferenceTabIconName(c.tab, true), c.current);
        EXPECT_EQ(preferenceTabIconName(c.tab, false), c.older);
    }

    // The design changes after the first use of the general tab's name.
    bool current = true;
    // Counts how often the design is asked for, which is what tells a kept name from one worked
    // out again.
    int asked = 0;
    PreferenceTabIcons icons([&] {
        ++asked;
        return current;
    });
    EXPECT_EQ(icons.name(PreferenceTab::general), "GeneralToolbarIcon_macOS11+");
    // From here on a new question would give the older design. The general tab keeps its first
    // name, while software update, not used before, gets the older one.
    current = false;
    EXPECT_EQ(icons.name(PreferenceTab::general), "GeneralToolbarIcon_macOS11+");
    EXPECT_EQ(icons.name(PreferenceTab::softwareUpdate), "SoftwareUpdateToolbarIcon");
    EXPECT_EQ(icons.name(PreferenceTab::softwareUpdate), "SoftwareUpdateToolbarIcon");
    // Four lookups but two questions, one for each tab's first use; the repeated lookups were
    // answered from the names kept.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(PreferenceTabIcons::shared().name(PreferenceTab::backupRestore), "BackupRestoreToolbarIcon_macOS11+");
}

} // namespace
} // namespace korvana::app
