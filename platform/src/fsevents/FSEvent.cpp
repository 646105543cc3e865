/*
 * Gives file system events a text form, a numeric rank per action and a hash. An event's text
 * joins its id, the action name, the paths and the flags, and calls the flags' own text function
 * for the last part. The functions here read only their arguments and constant tables, so they
 * share no changing state and need no order of calls.
 */
#include <KorvanaPlatform/FSEvent.h>

#include <array>

namespace korvana::platform {

std::string_view actionName(FSEventAction action) noexcept
{
    switch (action) {
    case FSEventAction::none: return "none";
    case FSEventAction::ignore: return "ignore";
    case FSEventAction::fileAdded: return "fileAdded";
    case FSEventAction::fileUpdated: return "fileUpdated";
    case FSEventAction::directoryAdded: return "directoryAdded";
    case FSEventAction::fileDeleted: return "fileDeleted";
    case FSEventAction::fileReplaced: return "fileReplaced";
    case FSEventAction::directoryDeleted: return "directoryDeleted";
    case FSEventAction::directoryReplaced: return "directoryReplaced";
    case FSEventAction::itemDeleted: return "itemDeleted";
    case FSEventAction::fileMovedOrRenamed: return "fileMovedOrRenamed";
    case FSEventAction::directoryMovedOrRenamed: return "directoryMovedOrRenamed";
    case FSEventAction::mustScanSubDirs: return "mustScanSubDirs";
    case FSEventAction::itemPermissionChanged: return "itemPermissionChanged";
    }
    return "none";
}

// Results run from 1 for mustScanSubDirs to 200 for ignore. The two replaced actions share 15, so
// rank alone does not order them. A value outside the enumerators gets 99, the same as none.
int actionRank(FSEventAction action) noexcept
{
    switch (action) {
    case FSEventAction::none: return 99;
    case FSEventAction::ignore: return 200;
    case FSEventAction::fileAdded: return 10;
    case FSEventAction::fileUpdated: return 25;
    case FSEventAction::directoryAdded: return 5;
    case FSEventAction::fileDeleted: return 70;
    case FSEventAction::fileReplaced: return 15;
    case FSEventAction::directoryDeleted: return 60;
    case FSEventAction::directoryReplaced: return 15;
    case FSEventAction::itemDeleted: return 50;
    case FSEventAction::fileMovedOrRenamed: return 20;
    case FSEventAction::directoryMovedOrRenamed: return 30;
    case FSEventAction::mustScanSubDirs: return 1;
    case FSEventAction::itemPermissionChanged: return 120;
    }
    return 99;
}

std::string FSEvent::Flags::text() const
{
    // The index in this table is the bit number, so entries must keep their places. For example
    // 0x11100 has bits 8, 12 and 16 set and gives "< | created | modified | isFile |  >".
    static constexpr std::array<std::string_view, 24> names{
        "mustScanSubDirs", "userDropped", "kernelDropped", "eventIDsWrapped", "historyDone", "rootChanged",
        "mount", "unmount", "created", "removed", "metaMod", "renamed", "modified", "infoMod", "changeOwner",
        "xattrMod", "isFile", "isDirectory", "isSymlink", "ownEvent", "itemIsHardLink", "itemIsLastHardLink",
        "itemCloned", ""};
    std::string out = "< | ";
    for (std::size_t bit = 0; bit < names.size(); ++bit) {
        if ((rawValue & (1U << bit)) == 0) {
            continue;
        }
        if (names[bit].empty()) {
            out += std::to_string(rawValue);
        } else {
            out += names[bit];
        }
        out += " | ";
    }
    out += " >";
    return out;
}

std::string FSEvent::text() const
{
    std::string out = std::to_string(id);
    out += ' ';
    out += actionName(action);
    out += ' ';
    if (!oldPath.empty()) {
        out += oldPath;
        out += " -> ";
    }
    out += path;
    out += oldPath.empty() ? " " : "  ";
    out += flags.text();
    // The flags' text already ends in " >", so the whole line ends in " >>".
    out += '>';
    return out;
}

std::size_t FSEventHash::operator()(const FSEvent& event) const noexcept
{
    // Only id, path and flags are mixed in. Events that differ just in action or old path get the
    // same hash, and events that compare equal must agree in these three fields.
    std::size_t seed = std::hash<std::uint64_t>{}(event.id);
    const auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(event.path));
    combine(std::hash<std::uint32_t>{}(event.flags.rawValue));
    return seed;
}

} // namespace korvana::platform
