#pragma once

#include <KorvanaAppCore/Alerts.h>

#include <optional>
#include <source_location>

namespace korvana::app {

class AppError;
class LocalizationController;

/// The standard error panel for `error`, or none when the error is only
/// logged. Shown are the business errors with texts of their own, the
/// selective-sync store's and the restore's errors: the error's description
/// as the message, its recovery suggestion (else its failure reason) as the
/// informative text and the platform's single default button. No text ever
/// carries an error's payload.
std::optional<Alert> errorAlert(const AppError& error, const LocalizationController& texts);

/// Reports `error` to the user: shows `errorAlert` application-modal, or,
/// for the errors that are only logged, writes one error line on the
/// "Framework" channel naming the place of the call. Main thread only.
void presentError(Alerts& alerts, const AppError& error,
                  std::source_location where = std::source_location::current());

} // namespace korvana::app
