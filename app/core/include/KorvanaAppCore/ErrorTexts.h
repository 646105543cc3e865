#pragma once

#include <KorvanaAppCore/AppError.h>

#include <optional>
#include <string>

namespace korvana::app {

class LocalizationController;

/// The three texts the error presentation shows. An absent text (none) is not
/// the same as an empty one: the presentation leaves an absent part out.
struct ErrorTexts {
    std::optional<std::string> errorDescription;
    std::optional<std::string> failureReason;
    std::optional<std::string> recoverySuggestion;

    friend bool operator==(const ErrorTexts&, const ErrorTexts&) = default;
};

/// The texts of an error, chosen by its case alone: no payload (server
/// message, file name, wrapped error) ever reaches a text. `texts` reads the
/// table; the overloads without it read the built-in one.
ErrorTexts errorTexts(const business::BusinessError& error, const LocalizationController& texts);
ErrorTexts errorTexts(const sync::SyncError& error, const LocalizationController& texts);
ErrorTexts errorTexts(StoreError error, const LocalizationController& texts);
ErrorTexts errorTexts(const business::BusinessError& error);

/// Whether the business error reads the generic business description (it
/// has no text of its own); such errors are logged, not shown.
bool hasGenericBusinessTexts(const business::BusinessError& error) noexcept;
ErrorTexts errorTexts(const sync::SyncError& error);
ErrorTexts errorTexts(StoreError error);

} // namespace korvana::app
