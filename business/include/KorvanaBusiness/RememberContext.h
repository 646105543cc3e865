#pragma once

#include <array>
#include <string_view>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

/// The features that keep one target directory across launches.
enum class RememberContext { documentCapture, automaticCameraUpload, recentImportDirectory };

inline constexpr std::array<RememberContext, 3> allRememberContexts = {
    RememberContext::documentCapture, RememberContext::automaticCameraUpload, RememberContext::recentImportDirectory};

/// "rememberable." followed by the case name.
std::string_view rememberKey(RememberContext context) noexcept;

/// Forgets the directory the context remembered.
void forget(RememberContext context, settings::SettingsManagerProtocol& settingsManager);

} // namespace korvana::business
