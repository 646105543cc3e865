/*
 * Reduces the counts of selected, mixed and deselected folders, with the root's state and child
 * count, to one selection code from 0 to 5.
 */
#include <KorvanaAppCore/SelectiveSyncStatistics.h>

#include <KorvanaAppCore/SettingsController.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::app {

int SelectiveSyncStatistics::selectionState(std::int16_t rootSyncState, std::int64_t rootChildCount) const
{
    return selectionState(rootSyncState, rootChildCount,
                          [] { return SettingsController().settings()->isAlreadyLaunched(); });
}

int SelectiveSyncStatistics::selectionState(std::int16_t rootSyncState, std::int64_t rootChildCount,
                                            const std::function<bool()>& isAlreadyLaunched) const
{
    if (on != 0) {
        if (on >= 2 && mixed == 0 && off == 0 && on == total) {
            return 3;
        }
    } else if (mixed == 0) {
        // The launch check runs last, so settings are consulted only when both counts are zero.
        const bool firstLaunch = off == 0 && total == 0 && !isAlreadyLaunched();
        if (firstLaunch) {
            return 0;
        }
        if (off == total) {
            return rootSyncState == 1 ? 2 : 1;
        }
    }
    // One selected folder out of one, under a root with one child, gives 5; one selected and one
    // deselected gives 4.
    return off == 0 && rootChildCount == 1 && mixed == 0 ? 5 : 4;
}

} // namespace korvana::app
