#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace korvana::sync {

class PersistenceManager;

/// Before an item leaves the disk for good: the first entry at or below `url`
/// whose removal would lose local work, or none when all of it is on the
/// server. An entry counts as local work when it is missing from the
/// database, has no server item, or waits for an upload; so does anything the
/// walk cannot read (an unreadable directory, an entry that vanished, a
/// failing database read). With `ChangedFiles::count`, a file also counts when
/// it changed since the server last had it (its size or date on disk differ
/// from what the database recorded, what the database recorded differs from
/// the server item, or the stored content hashes differ), which covers an
/// edit the listener has not handled or not uploaded yet; `url` may then be a
/// file (without it, a `url` that is not a directory is answered as it is).
/// Symbolic links are not followed. `shouldStop`, when given, is asked before
/// each entry; once it answers true the walk ends and `url` itself is answered
/// (nothing is known to be safe).
enum class ChangedFiles { ignore, count };

std::optional<std::filesystem::path> findUnsyncedLocalWork(PersistenceManager& persistenceManager,
                                                           const std::filesystem::path& url,
                                                           const std::function<bool()>& shouldStop = {},
                                                           ChangedFiles changedFiles = ChangedFiles::ignore);

/// Hands every entry below `directory` that counts as local work (as above)
/// to `visit`, in walk order, until `visit` answers false. Answers the
/// directory itself when the walk cannot go on (an unreadable entry, a
/// failing read, `shouldStop`), else none; a walk `visit` ended answers none.
std::optional<std::filesystem::path> visitUnsyncedLocalWork(
    PersistenceManager& persistenceManager, const std::filesystem::path& directory,
    const std::function<bool(const std::filesystem::path& entry)>& visit,
    const std::function<bool()>& shouldStop = {}, ChangedFiles changedFiles = ChangedFiles::ignore);

} // namespace korvana::sync
