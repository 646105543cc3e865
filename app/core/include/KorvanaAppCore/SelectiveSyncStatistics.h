#pragma once

#include <cstdint>
#include <functional>

namespace korvana::app {

/// Counts over the nodes of the selective-sync store, from which the browser
/// sets its select-all check box. The root node (path "/") is left out of
/// every count but `unfiltered`.
struct SelectiveSyncStatistics {
    std::int64_t on = 0;         ///< nodes with the state 1 (synchronised with their whole subtree)
    std::int64_t off = 0;        ///< nodes with the state 0
    std::int64_t mixed = 0;      ///< nodes with the state -1
    std::int64_t total = 0;      ///< all nodes
    std::int64_t unfiltered = 0; ///< all nodes, the root included; not used by the rule

    /// The select-all check box's code, 0 to 5, for the root node's state and
    /// the number of folders directly under the remote root (0 when it cannot
    /// be counted): 0, 2, 3 and 5 show it on, 1 off, 4 mixed. Only when `on`,
    /// `off`, `mixed` and `total` are all 0 is the setting `isAlreadyLaunched`
    /// read, through a new `SettingsController`.
    int selectionState(std::int16_t rootSyncState, std::int64_t rootChildCount) const;

    /// The same with `isAlreadyLaunched` read by the given function (called
    /// in that one case only).
    int selectionState(std::int16_t rootSyncState, std::int64_t rootChildCount,
                       const std::function<bool()>& isAlreadyLaunched) const;

    friend bool operator==(const SelectiveSyncStatistics&, const SelectiveSyncStatistics&) = default;
};

} // namespace korvana::app
