#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvana::sync {

/// A change the engine applies to an item known on both sides. A list of
/// actions is applied first element first; the lists that occur have at most
/// two elements: `updateData` alone, or a structural action (`move` or
/// `rename`) and/or a data action (`truncate` or `modifiedTime`), in that order.
enum class SyncUpdateAction {
    /// Bring the file's content across (download locally, upload remotely).
    updateData,
    /// Set the file's length to the other side's size.
    truncate,
    /// Set the modification time to the other side's value.
    modifiedTime,
    /// Put the item under its new parent (the new path may carry a new name).
    move,
    /// Give the item its new name in the same parent.
    rename,
};

using SyncUpdateActions = std::vector<SyncUpdateAction>;

/// The case name ("updateData").
std::string_view toString(SyncUpdateAction action) noexcept;
/// "[move, truncate]".
std::string description(const SyncUpdateActions& actions);

} // namespace korvana::sync
