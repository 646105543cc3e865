/*
 * Checks how alerts behave when the program has a terminal and no display. TerminalAlerts turns an
 * alert into lines for a sink and picks the answer itself. A modal alert returns that answer
 * directly, while a sheet delivers it through the main queue, which the test has to drain. The
 * crash report prompt is then run over the same alerts to show that such an automatic answer is
 * not taken as the user's consent.
 */
#include <KorvanaAppCore/PromptForCrashReportsController.h>
#include <KorvanaAppCore/TerminalFace.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "support/ConsentInMemory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

TEST(TerminalAlerts, WriteTheTextsAndTakeTheButtonThatChangesNothing)
{
    const AlertButton ok{"OK", {}};
    const AlertButton remove{"Remove", std::string(returnKeyEquivalent)};
    const AlertButton cancel{"Cancel", std::string(escapeKeyEquivalent)};
    const AlertButton later{"Later", {}};
    struct Case {
        const char* name;
        std::vector<AlertButton> buttons;
        int answer;
        const char* answerLine; // none: no button named
    };
    // Escape decides before position: {cancel, remove} gives the first button although it is not
    // the last. {remove, later} has no Escape button, so the last one is taken, which is the
    // second.
    const Case cases[] = {
        {"the platform's one button", {}, alertFirstButtonReturn, nullptr},
        {"a single button", {ok}, alertFirstButtonReturn, "  (answered \"OK\")"},
        {"the Escape button wherever it stands", {cancel, remove}, alertFirstButtonReturn, "  (answered \"Cancel\")"},
        {"else the last button", {remove, later}, alertSecondButtonReturn, "  (answered \"Later\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        TerminalAlerts alerts([&](std::string_view line) { lines.emplace_back(line); });
        const Alert alert{"Title", "What it means.", c.buttons};
        EXPECT_EQ(alerts.runModal(alert), c.answer);
        std::vector<std::string> expected{"Alert: Title", "  What it means."};
        if (c.answerLine) {
            expected.emplace_back(c.answerLine);
        }
        EXPECT_EQ(lines, expected);

        // A sheet gets the same answer once, after the call returned.
        std::vector<int> answers;
        alerts.beginSheet(alert, nullptr, [&](int answer) { answers.push_back(answer); });
        // Nothing may arrive inside beginSheet(), so that callers can finish their own work before
        // the completion runs.
        EXPECT_TRUE(answers.empty());
        platform::DispatchQueue::drainMainQueue();
        EXPECT_EQ(answers, std::vector<int>{c.answer});
    }
}

TEST(TerminalAlerts, TheCrashReportQuestionWaitsForADisplay)
{
    auto consent = std::make_shared<testing::ConsentInMemory>();
    std::vector<std::string> lines;
    PromptForCrashReportsController controller(
        consent, std::make_shared<TerminalAlerts>([&](std::string_view line) { lines.emplace_back(line); }));
    int completions = 0;
    // The completion has to run within this call, as no queue is drained here. Callers waiting on
    // the prompt can then go on even though the question was put off.
    controller.promptIfNeeded([&] { ++completions; });
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(lines.empty());
    // Still to be asked, and the reports stay off.
    EXPECT_FALSE(consent->asked);
    EXPECT_FALSE(consent->enabled);
}

} // namespace
} // namespace korvana::app
