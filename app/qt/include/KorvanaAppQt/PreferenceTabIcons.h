#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace korvana::app {

/// The preference tabs that show an icon in the window's toolbar.
enum class PreferenceTab { general, selectiveSync, backupRestore, softwareUpdate };

/// The image name of `tab`'s toolbar icon: the current design's
/// ("GeneralToolbarIcon_macOS11+") or the older one ("GeneralToolbarIcon").
std::string_view preferenceTabIconName(PreferenceTab tab, bool currentDesign) noexcept;

/// The icon names the preferences window loads its tab images by. Each name is
/// worked out at its first use, asking the system's design once for it, and
/// kept from then on. Any thread.
class PreferenceTabIcons {
public:
    /// `usesCurrentDesign`: whether the running system has the current design.
    explicit PreferenceTabIcons(std::function<bool()> usesCurrentDesign);

    const std::string& name(PreferenceTab tab);

    /// The process's names. This desktop always has the current design.
    static PreferenceTabIcons& shared();

private:
    static constexpr std::size_t tabCount = 4;

    std::function<bool()> usesCurrentDesign_;
    std::array<std::once_flag, tabCount> once_;
    std::array<std::string, tabCount> names_;
};

} // namespace korvana::app
