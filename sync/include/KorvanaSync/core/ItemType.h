#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace korvana::sync {

/// The engine's kind of item, for local, remote and server items alike.
enum class ItemType { file, directory, unknown };

/// The stored text of a type: "file", "dir", and "unkown" (sic) for unknown,
/// as the sync database has always written it.
std::string_view toStoredString(ItemType type) noexcept;

/// Parses a stored text. Any text but "file", "dir" and "unkown" gives
/// `unknown` and logs "Trying to init a LocalItem.ItemType with unsupported
/// string: <text>" at error level on the "Local changes listener" channel.
ItemType itemTypeFromStoredString(std::string_view text);

/// The type of a file-system object from its `st_mode`: a directory gives
/// `directory`; regular files, pipes, sockets, device nodes and anything
/// unrecognised give `file`; a symbolic link gives none and logs "Symbolic
/// links are not supported" at error level on "Local changes listener".
std::optional<ItemType> itemTypeFromFileMode(mode_t mode);

/// The case name ("file", "directory", "unknown") for log texts.
std::string_view toString(ItemType type) noexcept;

} // namespace korvana::sync
