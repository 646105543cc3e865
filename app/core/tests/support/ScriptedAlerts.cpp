/*
 * Answers modal alerts and sheets through one path that takes scripted answers from the front of a
 * queue. A sheet's completion runs before beginSheet returns.
 */
#include "support/ScriptedAlerts.h"

#include <gtest/gtest.h>

namespace korvana::app::testing {

ScriptedAlerts::~ScriptedAlerts() = default;

int ScriptedAlerts::runModal(const Alert& alert)
{
    return answer(alert, false);
}

void ScriptedAlerts::beginSheet(const Alert& alert, const std::shared_ptr<AlertWindow>& window, Completion completion)
{
    EXPECT_NE(window, nullptr);
    completion(answer(alert, true));
}

int ScriptedAlerts::answer(const Alert& alert, bool asSheet)
{
    shown.push_back({alert, asSheet});
    // Runs after recording and before an answer is taken, so the hook can inspect the alert and
    // still script its answer.
    if (duringAlert) {
        duringAlert();
    }
    EXPECT_FALSE(answers.empty()) << "an alert nobody scripted: " << alert.messageText;
    if (answers.empty()) {
        return alertFirstButtonReturn;
    }
    const int response = answers.front();
    answers.pop_front();
    return response;
}

} // namespace korvana::app::testing
