#pragma once

#include <QPixmap>

#include <string_view>

namespace korvana::app {

/// The application's named images, drawn here rather than shipped as files:
/// the status item's ("StatusBarDefault", "StatusBarOffline",
/// "StatusBarSyncing", "StatusBarPaused", "StatusBarErrorActive",
/// "StatusBarErrorInactive", 22 by 22) and the onboarding's
/// ("OnboardingGenericBlank", "OnboardingGenericDevice",
/// "OnboardingMenuBarExtras", "OnboardingSecurity", "OnboardingSharing",
/// 240 by 150). Any other name gives a null pixmap. Main thread only (a
/// pixmap is a window-system resource).
QPixmap namedImage(std::string_view name);

/// Whether `name` is one of the images above.
bool hasNamedImage(std::string_view name) noexcept;

} // namespace korvana::app
