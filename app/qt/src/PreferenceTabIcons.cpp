/*
 * Picks the icon name of a preference tab for one of two designs and remembers it. The design is
 * asked for when a tab's name is first needed, so a later change of design does not affect that
 * tab.
 */
#include <KorvanaAppQt/PreferenceTabIcons.h>

#include <cstddef>
#include <utility>

namespace korvana::app {

std::string_view preferenceTabIconName(PreferenceTab tab, bool currentDesign) noexcept
{
    switch (tab) {
    case PreferenceTab::general:
        return currentDesign ? "GeneralToolbarIcon_macOS11+" : "GeneralToolbarIcon";
    case PreferenceTab::selectiveSync:
        return currentDesign ? "SelectiveSyncToolbarIcon_macOS11+" : "SelectiveSyncToolbarIcon";
    case PreferenceTab::backupRestore:
        return currentDesign ? "BackupRestoreToolbarIcon_macOS11+" : "BackupRestoreToolbarIcon";
    case PreferenceTab::softwareUpdate:
        return currentDesign ? "SoftwareUpdateToolbarIcon_macOS11+" : "SoftwareUpdateToolbarIcon";
    }
    // Reached only by a value outside the listed tabs.
    return {};
}

PreferenceTabIcons::PreferenceTabIcons(std::function<bool()> usesCurrentDesign)
    : usesCurrentDesign_(std::move(usesCurrentDesign))
{
}

const std::string& PreferenceTabIcons::name(PreferenceTab tab)
{
    // The tab's numeric value is the index, and at() throws if it exceeds the arrays. Concurrent
    // first calls wait for one another.
    const auto index = static_cast<std::size_t>(tab);
    std::call_once(once_.at(index), [&] {
        names_.at(index) = std::string(preferenceTabIconName(tab, usesCurrentDesign_ && usesCurrentDesign_()));
    });
    return names_.at(index);
}

PreferenceTabIcons& PreferenceTabIcons::shared()
{
    static PreferenceTabIcons icons([] { return true; });
    return icons;
}

} // namespace korvana::app
