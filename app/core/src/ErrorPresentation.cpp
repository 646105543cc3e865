/*
 * Decides whether an error is shown to the user or only logged. errorAlert turns the kinds a user
 * can act on into an alert and returns nothing for the others. presentError runs that alert
 * modally or, without one, writes a line to the framework log.
 */
#include <KorvanaAppCore/ErrorPresentation.h>

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/ErrorTexts.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace korvana::app {
namespace {

platform::LogChannel& frameworkLog()
{
    return AppLog::channel(AppLogChannel::framework);
}

// An alert has room for one informative text, so the recovery suggestion wins over the failure
// reason. With neither, the informative text keeps its default, and a missing description gives an
// empty message.
Alert standardErrorAlert(ErrorTexts texts)
{
    Alert alert;
    alert.messageText = std::move(texts.errorDescription).value_or("");
    if (texts.recoverySuggestion) {
        alert.informativeText = std::move(*texts.recoverySuggestion);
    } else if (texts.failureReason) {
        alert.informativeText = std::move(*texts.failureReason);
    }
    return alert;
}

} // namespace

// The kind decides which payload is read, so each accessor is dereferenced only under its own
// kind.
std::optional<Alert> errorAlert(const AppError& error, const LocalizationController& texts)
{
    switch (error.kind()) {
    case AppError::Kind::handledBusinessError: return standardErrorAlert(errorTexts(*error.businessError(), texts));
    case AppError::Kind::selectiveSyncError: return standardErrorAlert(errorTexts(*error.storeError(), texts));
    case AppError::Kind::restoreError:
        // Its only case: the restore did not finish.
        return Alert{texts.syAlertRestoreIncompleteMessage(), texts.syAlertRestoreIncompleteInformative(), {}};
    // Listed one by one instead of under a default, so the compiler can warn when a new kind is
    // not handled here.
    case AppError::Kind::notHandledBusinessError:
    case AppError::Kind::quotaError:
    case AppError::Kind::backupError:
    case AppError::Kind::unknown: break;
    }
    return std::nullopt;
}

// The caller's source location goes to the log with the line, so the entry points to where the
// error was presented.
void presentError(Alerts& alerts, const AppError& error, std::source_location where)
{
    if (auto alert = errorAlert(error, LocalizationController())) {
        alerts.runModal(*alert);
        return;
    }
    std::string line;
    switch (error.kind()) {
    case AppError::Kind::notHandledBusinessError:
        line = "Received business error that can\u2019t be handled by the user: " + error.businessError()->description();
        break;
    case AppError::Kind::quotaError:
        line = std::string("Received quota error that can\u2019t be handled by the user: ") + caseName(*error.quotaError());
        break;
    case AppError::Kind::backupError: line = std::string("Received backup error ") + caseName(*error.backupError()); break;
    // Kinds that have an alert returned above, which leaves only unknown here. A new kind without
    // an alert would land here too and need otherError to be set.
    default: line = "Caught unknown error: " + describe(*error.otherError()); break;
    }
    frameworkLog().error(line, where);
}

} // namespace korvana::app
