/*
 * Converts item types to and from their stored text, derives them from a file mode, and names them
 * for reading. The stored and the readable words differ, "dir" against "directory", so the two are
 * not interchangeable.
 */
#include <KorvanaSync/core/ItemType.h>

#include <KorvanaSync/core/SyncLog.h>

#include <sys/stat.h>

namespace korvana::sync {

std::string_view toStoredString(ItemType type) noexcept
{
    switch (type) {
    case ItemType::file: return "file";
    case ItemType::directory: return "dir";
    // itemTypeFromStoredString matches this exact spelling; changing it on one side alone breaks
    // the round trip.
    case ItemType::unknown: return "unkown";
    }
    return "unkown";
}

ItemType itemTypeFromStoredString(std::string_view text)
{
    if (text == "file") {
        return ItemType::file;
    }
    if (text == "dir") {
        return ItemType::directory;
    }
    if (text == "unkown") {
        return ItemType::unknown;
    }
    // Unsupported text is logged and becomes unknown, so callers always get a type.
    SyncLog::localChangesListener()->error("Trying to init a LocalItem.ItemType with unsupported string: {}", text);
    return ItemType::unknown;
}

std::optional<ItemType> itemTypeFromFileMode(mode_t mode)
{
    // Links must be caught before the final return, which would otherwise count them as files.
    if (S_ISLNK(mode)) {
        SyncLog::localChangesListener()->error("Symbolic links are not supported");
        return std::nullopt;
    }
    if (S_ISDIR(mode)) {
        return ItemType::directory;
    }
    // Regular files, pipes, sockets, device nodes and unrecognised kinds all
    // count as files, so the engine at least sees them.
    return ItemType::file;
}

std::string_view toString(ItemType type) noexcept
{
    switch (type) {
    case ItemType::file: return "file";
    case ItemType::directory: return "directory";
    case ItemType::unknown: return "unknown";
    }
    return "unknown";
}

} // namespace korvana::sync
