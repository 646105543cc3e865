/*
 * Shows the app's alerts and errors as real message boxes, answers them with key presses and
 * checks what the user sees and what the caller gets back. Each test creates a NextBox with a
 * handler before the call that opens the box, because a modal box holds up its caller until it is
 * answered. The handler runs while the box is open, so it reads texts, layout and modality first
 * and presses the key last. The checks after the call compare the saved values and the count of
 * boxes acted on.
 */
#include <KorvanaAppCore/AppAlerts.h>
#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/ErrorPresentation.h>
#include <KorvanaAppCore/PromptForCrashReportsController.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

#include "QtTestSupport.h"
#include "support/ConsentInMemory.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;
using qttest::NextBox;
using qttest::runLoopUntil;

/// Presses `key` where the user's key press would go: the box's focus widget.
void pressKey(QMessageBox& box, Qt::Key key)
{
    // A focused button sees the key before the box does, so focus can decide which button Return
    // presses. A key the button ignores, such as Escape, goes on to the box. Without a focus
    // widget the box gets the key directly.
    QWidget* target = box.focusWidget() != nullptr ? box.focusWidget() : &box;
    QTest::keyClick(target, key);
}

/// The box's button titles from left to right.
std::vector<std::string> buttonTitlesLeftToRight(const QMessageBox& box)
{
    auto buttons = box.buttons();
    // The list of buttons need not follow their places on screen, so they are sorted by x. With
    // buttons at x 90 and x 10, the one at 10 comes first. The positions count only once the box
    // is laid out, so call this while it is shown.
    std::sort(buttons.begin(), buttons.end(),
              [](const QAbstractButton* a, const QAbstractButton* b) { return a->geometry().x() < b->geometry().x(); });
    std::vector<std::string> titles;
    for (const QAbstractButton* button : buttons) {
        titles.push_back(button->text().toStdString());
    }
    return titles;
}

/// Every button and text of the box is shown whole inside it: buttons with
/// room for their titles, texts with room for every line.
void expectLaidOut(const QMessageBox& box)
{
    const QRect inside = box.rect();
    for (const QAbstractButton* button : box.buttons()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(button->isVisible());
        // A button's own position is relative to its direct parent, so it is mapped into the box
        // before the two rectangles are compared.
        const QRect place(button->mapTo(&box, QPoint(0, 0)), button->size());
        EXPECT_TRUE(inside.contains(place));
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()));
    }
    int texts = 0;
    for (const QLabel* label : box.findChildren<QLabel*>()) {
        // A message box also has labels that show no text, such as the one for its icon. They are
        // passed over and not counted.
        if (!label->isVisible() || label->text().isEmpty()) {
            continue;
        }
        SCOPED_TRACE(label->text().toStdString());
        ++texts;
        const QRect place(label->mapTo(&box, QPoint(0, 0)), label->size());
        EXPECT_TRUE(inside.contains(place));
        // A wrapped label may be narrower than its text, so what counts is whether its height
        // holds all lines at the width it was given. An unwrapped one needs its full size hint in
        // both directions.
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "lines cut off";
        } else {
            EXPECT_GE(label->width(), label->sizeHint().width()) << "text cut off";
            EXPECT_GE(label->height(), label->sizeHint().height()) << "text cut off";
        }
    }
    // Without this count, a box that shows no text at all would pass, as the loop would have
    // checked nothing.
    EXPECT_GE(texts, 1);
}

// Runs each alert modally and answers it with Return alone, so the result shows which button is
// the default one.
TEST(QtAlerts, ReturnChoosesTheFirstButtonOfEveryAlert)
{
    const LocalizationController texts;
    struct Case {
        const char* name;
        Alert alert;
    };
    const Case cases[] = {
        {"no-connection", AppAlerts::noConnectionAlert(texts)},
        {"backup-quota-violation", AppAlerts::backupQuotaViolationAlert(texts)},
        {"skip-backup", AppAlerts::skipBackupAlert(texts)},
        {"not-enough-space-to-backup", AppAlerts::notEnoughSpaceToBackupAlert(texts)},
        {"not-enough-space-to-restore", AppAlerts::notEnoughSpaceToRestoreAlert(texts)},
        {"restore-still-running-on-sign-out", AppAlerts::restoreStillRunningOnSignOutAlert(texts)},
        {"restore-still-running-on-quit", AppAlerts::restoreStillRunningOnQuitAlert(texts)},
        {"preferences-gone", AppAlerts::preferencesGoneAlert(texts)},
        {"system-folder-deleted", AppAlerts::systemFolderDeletedAlert(texts)},
        {"root-folder-moved", AppAlerts::rootFolderMovedAlert(texts)},
        {"share-multiple-items", AppAlerts::shareMultipleItemsAlert(texts)},
        {"share-outside-sync-root", AppAlerts::shareOutsideSyncRootAlert(texts)},
        {"create-error-report", AppAlerts::createErrorReportAlert(texts)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QtAlerts alerts;
        std::vector<std::string> shownTitles;
        std::string shownMessage;
        bool pictured = false;
        NextBox next([&](QMessageBox& box) {
            // Copied into strings that outlive the box, since the comparisons come after runModal
            // has returned.
            shownMessage = box.text().toStdString();
            shownTitles = buttonTitlesLeftToRight(box);
            expectLaidOut(box);
            pictured = keepPicture(box, QString::fromUtf8(c.name));
            pressKey(box, Qt::Key_Return);
        });
        EXPECT_EQ(alerts.runModal(c.alert), alertFirstButtonReturn);
        EXPECT_EQ(next.acted(), 1);
        EXPECT_TRUE(pictured);
        EXPECT_EQ(shownMessage, c.alert.messageText);
        // An alert may name no buttons. The box still has one to close it, and Return on it also
        // counts as the first button.
        if (c.alert.buttons.empty()) {
            EXPECT_EQ(shownTitles.size(), 1u) << "the platform's single default button";
        } else {
            std::vector<std::string> titles;
            for (const auto& button : c.alert.buttons) {
                titles.push_back(button.title);
            }
            // Compares the order too: the alert's first button must be the leftmost, even where
            // the desktop's style would arrange buttons differently.
            EXPECT_EQ(shownTitles, titles);
        }
    }
}

TEST(QtAlerts, EscapeCancelsSkipBackupAndReturnSkipsAsSheetAndModal)
{
    struct Case {
        const char* name;
        bool asSheet;
        Qt::Key key;
        // How often the skip callback must run: once for Return, not at all for Escape.
        int skips;
    };
    const Case cases[] = {
        {"modal, Escape", false, Qt::Key_Escape, 0},
        {"modal, Return", false, Qt::Key_Return, 1},
        {"sheet, Escape", true, Qt::Key_Escape, 0},
        {"sheet, Return", true, Qt::Key_Return, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(480, 320);
        // Stays null in the modal cases; having a window is what makes skipBackup show a sheet.
        std::shared_ptr<AlertWindow> alertWindow;
        if (c.asSheet) {
            window.show();
            alertWindow = std::make_shared<QtAlertWindow>(&window);
        }
        AppAlerts appAlerts(std::make_shared<QtAlerts>(), std::make_shared<platform::RecordingBrowserLauncher>());
        int skipped = 0;
        bool wasWindowModal = false;
        bool keyClosedIt = true;
        NextBox next([&](QMessageBox& box) {
            wasWindowModal = box.windowModality() == Qt::WindowModal;
            pressKey(box, c.key);
            if (box.isVisible()) {
                // The key did nothing: close it without a button, so that the
                // test fails here instead of waiting for its time-out.
                keyClosedIt = false;
                box.done(0);
            }
        });
        appAlerts.skipBackup(alertWindow, [&] { ++skipped; });
        // Waits for both, as having no modal widget is also true before a box opens, and the
        // handler's count alone does not tell that the box has gone.
        ASSERT_TRUE(runLoopUntil([&] { return next.acted() == 1 && QApplication::activeModalWidget() == nullptr; }));
        EXPECT_TRUE(keyClosedIt);
        EXPECT_EQ(skipped, c.skips);
        EXPECT_EQ(wasWindowModal, c.asSheet);
    }
}

// Expects the prompt's own completion first, then the continuation added while it was open, both
// before promptIfNeeded returns.
TEST(QtConsentPrompt, AContinuationQueuedDuringThePromptRunsOnceAfterIt)
{
    auto consent = std::make_shared<testing::ConsentInMemory>();
    PromptForCrashReportsController controller(consent, std::make_shared<QtAlerts>());
    std::vector<std::string> order;
    bool pictured = false;
    NextBox next([&](QMessageBox& box) {
        // An event of the prompt's loop (the onboarding after a sign-out, say)
        // finds the prompt open and waits for it.
        EXPECT_TRUE(controller.isShowingPrompt());
        controller.appendPromptCompletion([&] { order.push_back("continuation"); });
        platform::DispatchQueue::main()->async([&] { order.push_back("main-queue block"); });
        pictured = keepPicture(box, QStringLiteral("crash-report-consent"));
        pressKey(box, Qt::Key_Return);
    });
    // The prompt is opened from within a main-queue block. The block queued by the handler
    // therefore has to wait until this one ends, which puts "prompt returned" ahead of "main-queue
    // block".
    platform::DispatchQueue::main()->async([&] {
        controller.promptIfNeeded([&] { order.push_back("completion"); });
        order.push_back("prompt returned");
    });
    // Four entries are due before the end marker: completion, continuation, prompt returned and
    // main-queue block.
    ASSERT_TRUE(runLoopUntil([&] { return order.size() >= 4; }));
    // Everything queued so far runs before this last block.
    platform::DispatchQueue::main()->async([&] { order.push_back("end"); });
    ASSERT_TRUE(runLoopUntil([&] { return !order.empty() && order.back() == "end"; }));

    // The whole list is compared, so a continuation that ran a second time before "end" would show
    // up as a sixth entry.
    EXPECT_EQ(order, (std::vector<std::string>{"completion", "continuation", "prompt returned", "main-queue block",
                                               "end"}));
    EXPECT_EQ(next.acted(), 1);
    EXPECT_TRUE(pictured);
    // Return gave consent: the answer is stored as asked and enabled.
    EXPECT_TRUE(consent->asked);
    EXPECT_TRUE(consent->enabled);
    EXPECT_FALSE(controller.isShowingPrompt());
}

TEST(QtErrorPresentation, ShowsOnlyTheHandledStoreAndRestoreCases)
{
    using business::BusinessError;
    struct Case {
        const char* name;
        AppError error;
        bool shown;
    };
    // The error's type alone does not decide: of the two business errors, the unauthorized one is
    // shown and the cancelled one is not.
    const Case cases[] = {
        {"error-handled-business", AppError::from(BusinessError::apiError(api::APIError::unauthorized())), true},
        {"error-selective-sync-store", AppError::from(StoreError::invalidRootNode), true},
        {"error-incomplete-restore", AppError::from(RestoreError::incompleteRestore), true},
        {"not-handled-business", AppError::from(BusinessError::cancelled()), false},
        {"quota", AppError::from(QuotaError::quotaUnavailable), false},
        {"backup", AppError::from(BackupError::notEnoughFreeSpace), false},
        {"unknown", AppError::from(sync::SyncError(sync::SyncError::Kind::setupFailure)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QtAlerts alerts;
        bool pictured = false;
        NextBox next([&](QMessageBox& box) {
            pictured = keepPicture(box, QString::fromUtf8(c.name));
            pressKey(box, Qt::Key_Return);
        });
        presentError(alerts, c.error);
        // Checked straight after the call without running the loop again, so a shown error must
        // have been answered before presentError returned. For the others the handler never runs,
        // and `pictured` stays false.
        EXPECT_EQ(next.acted(), c.shown ? 1 : 0);
        EXPECT_EQ(pictured, c.shown);
    }
}

} // namespace
} // namespace korvana::app
