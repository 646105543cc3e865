// Renames and moves of local items on disk, with conflict names.
//
// Every target path is built from names that may come from the server, so a
// name is checked before use and the target must stay below the sync root by
// whole path components. Both paths are reached from the root without
// following a symbolic link (`PathBelowRoot`), and the disk operation is
// renameat2 with RENAME_NOREPLACE: a name taken on disk fails with EEXIST
// instead of silently replacing the user's file, and the next conflict name
// is tried.

#include <KorvanaSync/local/LocalItem.h>
#include "local/LocalItemRefusal.h"

#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/RemoteNamesFetcher.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

namespace korvana::sync {

namespace {

using URL = LocalItem::URL;

/// Where the last "(digits)" of a text is: the digits' offset and length.
struct CounterPosition {
    // Points at the first digit, not at the parenthesis: "a(12)b" gives offset 2 and length 2.
    std::size_t offset;
    std::size_t length;
};

/// The last run of decimal digits directly enclosed in parentheses, found by
/// hand: the engine's pattern needs look-behind, which std::regex lacks.
std::optional<CounterPosition> lastCounter(std::string_view text)
{
    // Tries closing parentheses from right to left. A parenthesis at position 0 can have nothing
    // before it, and stopping there also keeps close - 1 from wrapping around.
    for (std::size_t close = text.rfind(')'); close != std::string_view::npos && close > 0;
         close = text.rfind(')', close - 1)) {
        std::size_t start = close;
        while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') {
            --start;
        }
        // At least one digit and an opening parenthesis right before it are required. In "a(1)(b)"
        // the last pair fails this test, so the search goes on to the left and returns the 1 at
        // offset 2.
        if (start < close && start > 0 && text[start - 1] == '(') {
            return CounterPosition{start, close - start};
        }
    }
    return std::nullopt;
}

/// Every "(digits)" of a text, in order.
std::vector<std::string_view> allCounters(std::string_view text)
{
    // The views point into the caller's text, which has to stay alive and unchanged while they are
    // used.
    std::vector<std::string_view> matches;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t open = text.find('(', from);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t end = open + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        if (end > open + 1 && end < text.size() && text[end] == ')') {
            matches.push_back(text.substr(open + 1, end - open - 1));
            from = end + 1;
        } else {
            // Steps over just this parenthesis, since the next one may open a real counter: "((5)"
            // fails at the first and yields "5" at the second.
            from = open + 1;
        }
    }
    return matches;
}

// The whole text must be consumed, so an empty text or a trailing non-digit also gives no number.
std::optional<std::int64_t> readInteger(std::string_view digits)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt; // an overflowing run of digits does not read as a number
    }
    return value;
}

/// A clash with an existing name: the target exists on disk (EEXIST; a
/// directory target may report ENOTEMPTY).
bool isTargetExists(const FileSystemError& error)
{
    return error.isSystemError(EEXIST) || error.isSystemError(ENOTEMPTY);
}

/// Renames below the root without ever replacing an existing target.
common::Result<void, FileSystemError> renameNoReplace(const URL& rootDirectoryURL, const URL& source,
                                                      const URL& target)
{
    auto from = PathBelowRoot::open(rootDirectoryURL, source);
    if (!from) {
        return std::unexpected(std::move(from).error());
    }
    auto to = PathBelowRoot::open(rootDirectoryURL, target);
    if (!to) {
        return std::unexpected(std::move(to).error());
    }
    // Both ends are opened before anything is changed, so a path that cannot be reached leaves the
    // disk as it was.
    return from->renameNoReplace(*to);
}

/// The names known to be taken, normalised for comparison.
class TakenNames {
public:
    // Answers false for every name until assign() has run, so up to then only the disk decides
    // whether a name is free. Normalising both sides makes a composed and a decomposed "é" count
    // as the same name.
    bool contains(const std::string& name) const { return names_ && names_->contains(nfcNormalized(name)); }
    // True after assign() even if the set was empty, which lets the callers fetch the remote names
    // at most once.
    bool isRead() const { return names_.has_value(); }

    void assign(const std::set<std::string>& names)
    {
        names_.emplace();
        for (const auto& name : names) {
            names_->insert(nfcNormalized(name));
        }
    }

private:
    std::optional<std::set<std::string>> names_;
};

} // namespace

// Puts the number of failed attempts into the name, before the extension. An existing counter is
// raised instead of a second one being added: "a.txt" with 1 gives "a(1).txt", "a(3).txt" with 2
// gives "a(5).txt", and "a.tar.gz" with 1 gives "a.tar(1).gz". With no failed attempt the name
// comes back unchanged.
std::string LocalItem::conflictName(std::string_view name, std::int64_t failedAttempts)
{
    const URL path{std::string(name)};
    // A dot-file such as ".bashrc" has no extension; "a.tar.gz" has "gz".
    std::string base = path.stem().string();
    const std::string extension = path.extension().string(); // with its dot, or empty
    if (failedAttempts < 1) {
        return base + extension;
    }
    std::optional<std::string> replaced;
    if (const auto counter = lastCounter(base)) {
        const auto number = readInteger(std::string_view(base).substr(counter->offset, counter->length));
        std::int64_t sum = 0;
        // If the counter does not fit into 64 bits, or the sum would overflow, it is left as plain
        // text and a new one is appended, so "a(9223372036854775807)" with 1 becomes
        // "a(9223372036854775807)(1)".
        if (number && !__builtin_add_overflow(*number, failedAttempts, &sum)) {
            replaced = base.substr(0, counter->offset) + std::to_string(sum) +
                       base.substr(counter->offset + counter->length);
        }
    }
    if (!replaced) {
        replaced = base + "(" + std::to_string(failedAttempts) + ")";
    }
    return *replaced + extension;
}

// Tries the wanted name first and then its conflict names until one is free. name_ holds the
// candidate during the loop because url() builds the target from it, so each failing return has to
// put the old name back. On success name_ may differ from newName, and callers must read it again.
common::Result<void, SyncResolverError> LocalItem::rename(const std::string& newName, const URL& rootDirectoryURL,
                                                          RemoteNamesFetcher* remoteNamesFetcher)
{
    if (!isAcceptableItemName(newName)) {
        return std::unexpected(detail::refusedLocalItem("Refusing to rename " + rootRelativePath() + " to an unusable name"));
    }
    if (isRoot()) {
        return std::unexpected(detail::refusedLocalItem("Refusing to rename the sync root"));
    }
    // Must be computed before name_ changes, as afterwards url() gives the target path.
    const URL source = url(rootDirectoryURL);
    if (!isStrictlyBelow(source, rootDirectoryURL)) {
        return std::unexpected(detail::refusedLocalItem("Refusing to rename " + source.string() + " outside of the sync root"));
    }
    if (auto same = checkStillAt(source); !same) {
        return std::unexpected(std::move(same).error());
    }
    // Read before the rename, because changing a directory entry updates the directory's own
    // modification time; it is written back after success.
    const std::optional<common::Date> parentDate = url_helpers::parentContentModificiationDate(source);
    const std::string oldName = name_;

    name_ = newName;
    std::int64_t counter = 0;
    TakenNames takenNames;
    while (true) {
        const URL target = url(rootDirectoryURL);
        // A conflict name can turn out to be the item's present name. When "a(1).txt" is to become
        // "a.txt" and that is taken, the first conflict name is "a(1).txt" itself, so it is
        // skipped and "a(2).txt" is tried.
        if (!takenNames.contains(name_) && !(counter >= 1 && name_ == oldName)) {
            auto renamed = renameNoReplace(rootDirectoryURL, source, target);
            if (renamed) {
                if (parentDate) {
                    url_helpers::setParentContentModificiationDate(target, *parentDate);
                }
                name_ = target.filename().string();
                return {};
            }
            // Only a clash is worth another name; any other error would meet the next candidate as
            // well, so the loop ends here.
            if (!isTargetExists(renamed.error())) {
                name_ = oldName;
                return std::unexpected(SyncResolverError::from(renamed.error()));
            }
        }
        // Incrementing past the maximum would be signed overflow, which is undefined behaviour.
        if (counter == std::numeric_limits<std::int64_t>::max()) {
            name_ = oldName;
            return std::unexpected(detail::refusedLocalItem("No free conflict name for " + newName));
        }
        ++counter;
        // Built from newName, not from the last candidate. The counter is added to the number in
        // the name, so starting from the candidate would give (1), (3), (6) instead of (1), (2),
        // (3).
        name_ = conflictName(newName, counter);
        // The remote names are fetched only once the first name has failed, so a rename without a
        // clash needs no request. The new candidate is then checked against them at the top of the
        // loop.
        if (!takenNames.isRead() && remoteNamesFetcher != nullptr) {
            auto names = remoteNamesFetcher->fetchNamesOnRemote();
            if (!names) {
                name_ = oldName;
                return std::unexpected(std::move(names).error());
            }
            takenNames.assign(*names);
        }
    }
}

// The destination is the full target path including the item's new name, not the directory to move
// into. Unlike rename(), this keeps the candidate in a local path and updates the members only
// after the disk operation succeeded, so a failing return leaves the item unchanged with nothing
// to roll back.
common::Result<void, SyncResolverError> LocalItem::move(const URL& destination, const URL& rootDirectoryURL,
                                                        RemoteNamesFetcher* remoteNamesFetcher)
{
    const URL normalDestination = normalizedPath(destination);
    const std::string baseName = normalDestination.filename().string();
    if (!isAcceptableItemName(baseName) || !isStrictlyBelow(normalDestination, rootDirectoryURL)) {
        return std::unexpected(
            detail::refusedLocalItem("Refusing to move " + rootRelativePath() + " to " + destination.string() +
                    ": the target is not a usable path below the sync root"));
    }
    if (isRoot()) {
        return std::unexpected(detail::refusedLocalItem("Refusing to move the sync root"));
    }
    const URL source = url(rootDirectoryURL);
    if (!isStrictlyBelow(source, rootDirectoryURL)) {
        return std::unexpected(detail::refusedLocalItem("Refusing to move " + source.string() + " outside of the sync root"));
    }
    if (auto same = checkStillAt(source); !same) {
        return std::unexpected(std::move(same).error());
    }
    const URL destinationDirectory = normalDestination.parent_path();
    // A move changes the entries of two directories, so both modification times are saved
    // beforehand. If the two are the same directory, the same date is simply written twice.
    const std::optional<common::Date> sourceParentDate = url_helpers::parentContentModificiationDate(source);
    const std::optional<common::Date> targetParentDate = url_helpers::parentContentModificiationDate(normalDestination);

    URL target = normalDestination;
    std::int64_t counter = 0;
    TakenNames takenNames;
    while (true) {
        const std::string candidate = target.filename().string();
        if (!takenNames.contains(candidate)) {
            // The new parent's identifier and path are obtained before the rename. If either
            // fails, the disk has not been touched and still agrees with the item.
            auto newParentIdentifier = localIdentifier(destinationDirectory);
            if (!newParentIdentifier) {
                return std::unexpected(std::move(newParentIdentifier).error());
            }
            auto newParentPath = parentRelativePath(target, rootDirectoryURL);
            if (!newParentPath) {
                return std::unexpected(std::move(newParentPath).error());
            }
            auto renamed = renameNoReplace(rootDirectoryURL, source, target);
            if (renamed) {
                if (sourceParentDate) {
                    // The source no longer exists at this point; its path serves only to find the
                    // old parent directory.
                    url_helpers::setParentContentModificiationDate(source, *sourceParentDate);
                }
                if (targetParentDate) {
                    url_helpers::setParentContentModificiationDate(target, *targetParentDate);
                }
                name_ = candidate;
                parentIdentifier_ = std::move(*newParentIdentifier);
                parentDirectoryPath_ = std::move(*newParentPath);
                return {};
            }
            if (!isTargetExists(renamed.error())) {
                return std::unexpected(SyncResolverError::from(renamed.error()));
            }
        }
        if (counter == std::numeric_limits<std::int64_t>::max()) {
            return std::unexpected(detail::refusedLocalItem("No free conflict name for " + baseName));
        }
        ++counter;
        // Conflict names stay in the requested directory and count from the requested name:
        // "b/a.txt" is followed by "b/a(1).txt" and then "b/a(2).txt".
        target = destinationDirectory / conflictName(baseName, counter);
        if (!takenNames.isRead() && remoteNamesFetcher != nullptr) {
            auto names = remoteNamesFetcher->fetchNamesOnRemote();
            if (!names) {
                return std::unexpected(std::move(names).error());
            }
            takenNames.assign(*names);
        }
    }
}

// Continues the numbering already present in apiName. With the original "a.txt" and the API name
// "a(3).txt", the counter starts at 3 on base "a.txt", so "a(3).txt" is tried first and "a(4).txt"
// next if that name is in nonReadableNames. Without a counter, apiName itself is the first
// candidate.
common::Result<void, SyncResolverError> LocalItem::renameUntilFindingUnusedName(
    const std::string& apiName, const std::string& originalName, const URL& rootDirectoryURL,
    const std::set<std::string>& nonReadableNames)
{
    std::string rest = apiName;
    // An empty text is found at every position and erasing it removes nothing, so without this
    // check the loop would not end.
    if (!originalName.empty()) {
        for (std::size_t at = rest.find(originalName); at != std::string::npos; at = rest.find(originalName, at)) {
            // Removes the original name so that its own digits are not taken for an added counter.
            // If both names are "report(2)", nothing remains and the name is kept; otherwise 2
            // would be added to the 2, giving "report(4)".
            rest.erase(at, originalName.size());
        }
    }
    const std::vector<std::string_view> matches = allCounters(rest);
    std::string base = apiName;
    std::int64_t counter = 0;
    if (!matches.empty()) {
        base = originalName;
        // The last counter is the one that counts. One too large to read starts at 0, which makes
        // the plain original name the first candidate.
        counter = readInteger(matches.back()).value_or(0);
    }
    TakenNames takenNames;
    takenNames.assign(nonReadableNames);
    while (true) {
        const std::string candidate = conflictName(base, counter);
        if (!takenNames.contains(candidate)) {
            // If this name exists on disk, rename() counts on from it, so "a(3).txt" is followed
            // by "a(4).txt".
            return rename(candidate, rootDirectoryURL, nullptr);
        }
        if (counter == std::numeric_limits<std::int64_t>::max()) {
            return std::unexpected(detail::refusedLocalItem("No free conflict name for " + base));
        }
        ++counter;
    }
}

// Guards against the path having been taken over by something else since the item was recorded.
// The identifier is compared with the inode number as text, and isAnotherItemAt() must agree as
// well. lstat looks at a symbolic link itself, so a link put in the item's place is not mistaken
// for its target. rename() and move() call this before they change anything.
common::Result<void, SyncResolverError> LocalItem::checkStillAt(const URL& path) const
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(errno, path)));
    }
    if (std::to_string(status.st_ino) != identifier_.string() || isAnotherItemAt(path)) {
        SyncLog::localItem()->warning("The object at {} is not the item {} any more; leaving it alone", path.string(),
                                      identifier_.string());
        return std::unexpected(SyncResolverError::notFoundOnFileSystem(path));
    }
    return {};
}

} // namespace korvana::sync
