/*
 * Keeps the two consent flags in plain fields, so a test sets or reads them directly while the
 * code under test uses the provider's virtual calls.
 */
#pragma once

#include <KorvanaAppCore/PromptForCrashReportsController.h>

namespace korvana::app::testing {

/// The two crash-report consent settings in memory.
class ConsentInMemory final : public PromptForCrashReportsControllerProvider {
public:
    ~ConsentInMemory() override;

    bool hasPromptedToSendCrashReports() const override { return asked; }
    void setHasPromptedToSendCrashReports(bool value) override { asked = value; }
    bool crashReportsEnabled() const override { return enabled; }
    void setCrashReportsEnabled(bool value) override { enabled = value; }

    bool asked = false;
    bool enabled = false;
};

} // namespace korvana::app::testing
