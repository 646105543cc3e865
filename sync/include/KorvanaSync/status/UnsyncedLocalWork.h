#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace korvana::sync {

class PersistenceManager;

/// Before a directory leaves the disk for good: the first entry below it whose
/// removal would lose local work, or none when everything below it is on the
/// server. An entry counts as local work when it is missing from the
/// database, has no server item, or waits for an upload; so does anything the
/// walk cannot read (an unreadable directory, an entry that vanished, a
/// failing database read). Symbolic links are not followed. `shouldStop`,
/// when given, is asked before each entry; once it answers true the walk ends
/// and the directory itself is answered (nothing is known to be safe).
std::optional<std::filesystem::path> findUnsyncedLocalWork(PersistenceManager& persistenceManager,
                                                           const std::filesystem::path& directory,
                                                           const std::function<bool()>& shouldStop = {});

/// Hands every entry below `directory` that counts as local work (as above)
/// to `visit`, in walk order, until `visit` answers false. Answers the
/// directory itself when the walk cannot go on (an unreadable entry, a
/// failing read, `shouldStop`), else none; a walk `visit` ended answers none.
std::optional<std::filesystem::path> visitUnsyncedLocalWork(
    PersistenceManager& persistenceManager, const std::filesystem::path& directory,
    const std::function<bool(const std::filesystem::path& entry)>& visit,
    const std::function<bool()>& shouldStop = {});

} // namespace korvana::sync
