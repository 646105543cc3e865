/*
 * Keeps each user's tree of files and directories in memory, with the contents as one blob per
 * file in a folder and, if wanted, an index that lets the tree survive a restart. Operations check
 * the request, change the blob and then go through `keep` or `removeTree`, which bring listings,
 * byte totals, change notes, caches and index into step. Any new operation must go the same way,
 * and must also call `forgetContent` when it alters a file's bytes. Directory hashes and sizes are
 * computed on demand and dropped upwards by `noteChange`.
 */
#include "Storage.h"

#include "StorageIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace korvana::emulator {
namespace {

StorageError notFound(const std::string& what) { return {404, "Not Found: " + what}; }
std::string asciiLowercased(std::string text) {
    // The cast is needed because `tolower` is undefined for negative values, which the bytes of
    // UTF-8 text can be where `char` is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

StorageError badRequest(const std::string& what) { return {400, "Bad Request: " + what}; }
StorageError conflict(const std::string& what) { return {409, "Conflict: " + what}; }
StorageError forbidden(const std::string& what) { return {403, "Forbidden: " + what}; }

// Copies `source` into `target` starting at `offset`, inside the kernel where
// it can (no copy of the bytes passes through this process), otherwise in
// small pieces, so a large body never sits in memory.
bool copyInto(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t offset) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // Opened without O_CREAT or O_TRUNC: the target must already exist, and its bytes outside the
    // written range stay as they are.
    const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    auto position = static_cast<off_t>(offset);
    off_t readPosition = 0;
    for (;;) {
        // The call advances both positions by what it copied, so the loop below carries on exactly
        // where the kernel stopped.
        const ssize_t moved = ::copy_file_range(in, &readPosition, out, &position, std::size_t{1} << 30, 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved > 0) continue;
        // Nothing left, or a file system that cannot: the rest goes by hand.
        ok = moved == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
        break;
    }
    std::array<char, 16 * 1024> buffer{};
    // After a complete kernel copy the first read returns 0 and ends the loop at once. After an
    // error that copying by hand would not cure, such as a full disk, `ok` is false and the loop
    // is skipped.
    while (ok) {
        const ssize_t got = ::pread(in, buffer.data(), buffer.size(), readPosition);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ssize_t done = 0;
        // A write may take fewer bytes than offered; the rest is offered again from where it
        // stopped.
        while (done < got) {
            const ssize_t put = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done), position);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
            position += put;
        }
        readPosition += got;
    }
    ::close(in);
    // Some file systems report a failed write only on closing, so the result counts. The call
    // stands first in the expression so that the file is closed even after an earlier failure.
    ok = ::close(out) == 0 && ok;
    return ok;
}

// Writes `content` into `target` starting at `offset`, a piece at a time: one
// write of megabytes makes the page cache look for large folios, which on
// fragmented memory costs the kernel several times the copy itself.
bool writeInto(std::string_view content, const std::filesystem::path& target, std::uint64_t offset) {
    constexpr std::size_t piece = 16 * 1024;
    const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    // Empty content writes nothing and succeeds, provided the target can be opened.
    while (done < content.size()) {
        const ssize_t put = ::pwrite(out, content.data() + done, std::min(piece, content.size() - done),
                                     static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    ok = ::close(out) == 0 && ok;
    return ok;
}

} // namespace

// A missing value means `fail`. An unknown word gives an empty result, so the caller can tell it
// from a missing one.
std::optional<OnExist> parseOnExist(const std::optional<std::string>& value) {
    if (!value) return OnExist::fail;
    if (*value == "autoname") return OnExist::autoname;
    if (*value == "override") return OnExist::overwrite;
    return std::nullopt;
}

// Without an index file the storage starts with no items. With one, the items are loaded first and
// everything else is derived from them.
Storage::Storage(std::filesystem::path blobFolder, std::optional<std::filesystem::path> indexFile)
    : blobFolder_(std::move(blobFolder)) {
    std::filesystem::create_directories(blobFolder_);
    if (!indexFile) return;
    index_ = std::make_unique<StorageIndex>(*indexFile);
    for (auto& loaded : index_->loadItems()) {
        // Only roots have no parent. Listings are keyed by the parent's id, so a child may be
        // loaded before its parent.
        if (loaded.parentId.empty()) roots_[loaded.owner] = loaded.id;
        else children_[loaded.parentId][loaded.name] = loaded.id;
        items_[loaded.id] = std::move(loaded);
    }
    // The totals are not loaded but summed again, which is possible only once all items are in
    // `items_`.
    for (const auto& [owner, rootId] : roots_) fileBytesBelowRoot_[rootId] = fileBytesWithin(rootId);
    // Numbering goes on from the saved counter. Starting over would give new items the ids, and so
    // the blob names, of existing ones.
    counter_ = std::max(counter_, index_->loadCounter());
    // Bodies that were arriving when the last run ended are of no use.
    for (const auto& entry : std::filesystem::directory_iterator(blobFolder_)) {
        // The prefix is the one `newTemporaryPath` gives. A file that cannot be removed does not
        // stop the start.
        if (entry.path().filename().string().starts_with("incoming-")) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

// Defined here, where StorageIndex.h is included, because destroying the owned index needs its
// complete type.
Storage::~Storage() = default;

// Follows the parent ids up to the item that has none. A root yields its own id; a missing link in
// the chain yields nothing.
std::optional<std::string> Storage::rootAbove(const std::string& directoryId) const {
    std::string current = directoryId;
    // Bounded by the number of items: a damaged index cannot loop forever.
    for (std::size_t steps = 0; steps <= items_.size(); ++steps) {
        const auto found = items_.find(current);
        if (found == items_.end()) return std::nullopt;
        if (found->second.parentId.empty()) return current;
        current = found->second.parentId;
    }
    return std::nullopt;
}

// Sums the recorded sizes of all files below a directory, not the sizes of the blobs. It works
// through a list of pending directories instead of calling itself, so a deep tree does not use up
// the stack. An empty directory or an unknown id gives 0.
std::uint64_t Storage::fileBytesWithin(const std::string& directoryId) const {
    std::uint64_t bytes = 0;
    std::vector<std::string> pending{directoryId};
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        const auto listing = children_.find(current);
        if (listing == children_.end()) continue;
        for (const auto& [name, id] : listing->second) {
            const StoredItem& child = items_.at(id);
            if (child.isDirectory) pending.push_back(child.id);
            else bytes += child.size;
        }
    }
    return bytes;
}

void Storage::countBytes(const std::optional<std::string>& rootId, std::uint64_t bytes, bool added) {
    if (!rootId || bytes == 0) return;
    auto& total = fileBytesBelowRoot_[*rootId];
    // Subtraction stops at 0, because the unsigned total would wrap around: 10 less 15 gives 0 and
    // not a huge number.
    total = added ? total + bytes : total - std::min(total, bytes);
}

std::uint64_t Storage::fileBytesBelowRoot(const std::string& rootId) const {
    const auto found = fileBytesBelowRoot_.find(rootId);
    return found == fileBytesBelowRoot_.end() ? 0 : found->second;
}

// Stores a new item or a new version of a known one, and works out what changed by comparing it
// with the version in `items_`. The caller must therefore pass an altered copy; altering the
// stored item in place would hide its old size, name and parent. The parent has to be stored
// already, or no root is found to count the bytes for.
void Storage::keep(const StoredItem& item) {
    // The bytes an item brings to its tree leave the tree it was in first.
    const auto previous = items_.find(item.id);
    const std::optional<std::string> newRoot = item.parentId.empty() ? std::nullopt : rootAbove(item.parentId);
    if (previous != items_.end() && !previous->second.parentId.empty()) {
        const StoredItem& old = previous->second;
        const auto oldRoot = rootAbove(old.parentId);
        if (!old.isDirectory) {
            // The old size goes out here and the new one comes in below, whether or not the file
            // moved: growing from 100 to 150 bytes takes 100 off and adds 150.
            countBytes(oldRoot, old.size, false);
        } else if (oldRoot != newRoot) {
            // A directory has no bytes of its own but brings those of the files below it. They
            // matter only when it changes to another tree; within one tree the total stays the
            // same.
            const std::uint64_t within = fileBytesWithin(old.id);
            countBytes(oldRoot, within, false);
            countBytes(newRoot, within, true);
        }
    }
    if (!item.isDirectory) countBytes(newRoot, item.size, true);
    // A moved or renamed item leaves its old place in the parent's listing first.
    if (previous != items_.end()) {
        const StoredItem& old = previous->second;
        // The directories above the old place have lost something, so they need to be noted as
        // well as those above the new one.
        if (old.parentId != item.parentId) noteChange(item.id, old.parentId);
        // When name and parent are unchanged, the entry stays and is simply written again below.
        if (!old.parentId.empty() && (old.parentId != item.parentId || old.name != item.name)) {
            if (auto siblings = children_.find(old.parentId); siblings != children_.end()) {
                siblings->second.erase(old.name);
            }
        }
    }
    if (!item.parentId.empty()) children_[item.parentId][item.name] = item.id;
    // Overwrites the version that `old` refers to, so every comparison with it has to be done
    // before this line.
    items_[item.id] = item;
    if (index_) index_->save(item);
    noteChange(item.id, item.parentId);
}

// Records a change and drops what was cached for the directories above it. For file f in /a/b,
// `direct` gets f and b, while `within` gets f, b, a and the root. The cached hash and size of b,
// a and the root go, since each depends on what lies below. The item's own cached values stay,
// because its name and time are not part of them.
void Storage::noteChange(const std::string& itemId, const std::string& parentId) {
    changes_.direct.insert(itemId);
    changes_.within.insert(itemId);
    if (parentId.empty()) return;
    changes_.direct.insert(parentId);
    for (std::string cursor = parentId; !cursor.empty();) {
        changes_.within.insert(cursor);
        directoryContentHashes_.erase(cursor);
        directoryBytes_.erase(cursor);
        const auto found = items_.find(cursor);
        cursor = found == items_.end() ? std::string{} : found->second.parentId;
    }
}

// `keep` does not drop the hash tree, so an operation that alters a blob must call this too.
// Renaming or moving need not, as the tree depends on the bytes alone.
void Storage::forgetContent(const std::string& fileId) { fileTrees_.erase(fileId); }

// Hands the notes over and starts an empty set, so each change is reported once.
StorageChanges Storage::takeChanges() { return std::exchange(changes_, StorageChanges{}); }

std::string Storage::nameHash(const StoredItem& item) const { return hashes::nameHash(item.name); }

std::optional<hashes::FileHashTree> Storage::fileHashTree(const StoredItem& file) const {
    // `keptTopHash` is called for its side effect as well: it fills the cache that the next line
    // reads.
    if (file.isDirectory || keptTopHash(file) == nullptr) return std::nullopt;
    return fileTrees_.at(file.id);
}

// Computes a file's hash tree on first use and keeps it by file id. The pointer leads into that
// cache and must not be used after `forgetContent` for the same file. A blob that cannot be read
// gives a null pointer and is not remembered, so the next call tries again.
const std::string* Storage::keptTopHash(const StoredItem& file) const {
    auto kept = fileTrees_.find(file.id);
    if (kept == fileTrees_.end()) {
        auto tree = hashes::computeFileHashTree(blobPath(file.id), file.size);
        if (!tree) return nullptr;
        kept = fileTrees_.emplace(file.id, std::move(*tree)).first;
    }
    return &kept->second.topHash;
}

std::string Storage::contentHash(const StoredItem& item) const {
    if (!item.isDirectory) {
        const std::string* top = keptTopHash(item);
        return top != nullptr ? *top : hashes::kZeroHash;
    }
    // The cached value can be relied on because `noteChange` removes it for every directory above
    // a change.
    if (const auto cached = directoryContentHashes_.find(item.id); cached != directoryContentHashes_.end()) {
        return cached->second;
    }
    // The sum of every child's content and meta digests; its order does not matter.
    hashes::Digest sum{};
    if (const auto listing = children_.find(item.id); listing != children_.end()) {
        for (const auto& [childName, id] : listing->second) {
            const StoredItem& child = items_.at(id);
            if (child.isDirectory) {
                // The recursion leaves a cached hash for each subdirectory, so after one change
                // only the directories above it are added up again.
                hashes::addInto(sum, hashes::digestOf(contentHash(child)).value_or(hashes::Digest{}));
            } else if (const std::string* top = keptTopHash(child)) {
                // An unreadable blob counts as the zero hash, which adds nothing.
                hashes::addInto(sum, hashes::digestOf(*top).value_or(hashes::Digest{}));
            }
            hashes::addInto(sum, metaDigest(child, hashes::nameDigest(childName)));
        }
    }
    // A directory without children leaves the sum at zero, whose text is the forty "0" of the zero
    // hash.
    return directoryContentHashes_.emplace(item.id, hashes::hex(sum)).first->second;
}

std::string Storage::metaHash(const StoredItem& item) const {
    return hashes::hex(metaDigest(item, hashes::nameDigest(item.name)));
}

// For callers that already have the name hash, which saves computing it again. A malformed hash
// text counts as twenty zero bytes.
std::string Storage::metaHash(const StoredItem& item, const std::string& nameHash) const {
    return hashes::hex(metaDigest(item, hashes::digestOf(nameHash).value_or(hashes::Digest{})));
}

hashes::Digest Storage::metaDigest(const StoredItem& item, const hashes::Digest& nameDigest) {
    // A directory's size is left out of its meta hash.
    if (item.isDirectory) return hashes::directoryMetaDigest(nameDigest, item.mtime);
    return hashes::fileMetaDigest(nameDigest, static_cast<std::int64_t>(item.size), item.mtime);
}

// A slash would split the name when a path is taken apart, and "." and ".." are refused as
// directory references. Other dots are fine, so "..." is a valid name.
bool Storage::isValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Ids are decimal texts of one counter shared by items and temporary files, so item ids have gaps.
// The counter is saved before the id is used: a crash in between loses a number but does not give
// it out twice.
std::string Storage::nextId() {
    ++counter_;
    if (index_) index_->saveCounter(counter_);
    return std::to_string(counter_);
}

std::string Storage::createRoot(const std::string& owner) {
    // Calling this again for the same owner returns the existing root.
    if (const auto existing = roots_.find(owner); existing != roots_.end()) return existing->second;
    StoredItem rootItem;
    rootItem.id = nextId();
    rootItem.owner = owner;
    // The name never shows in a path, since `pathOf` stops below the root.
    rootItem.name = "root";
    rootItem.isDirectory = true;
    rootItem.mtime = nowSeconds();
    keep(rootItem);
    roots_[owner] = rootItem.id;
    return rootItem.id;
}

StorageResult<StoredItem> Storage::root(const std::string& owner) const {
    const auto found = roots_.find(owner);
    if (found == roots_.end()) return std::unexpected(notFound("no such user"));
    return items_.at(found->second);
}

StorageResult<StoredItem> Storage::item(const std::string& owner, const std::string& id) const {
    const auto found = items_.find(id);
    // Another user's item is reported like a missing one.
    if (found == items_.end() || found->second.owner != owner) return std::unexpected(notFound("no item " + id));
    return found->second;
}

// Looks an item up without the owner test of `item`, so a caller that needs that test has to make
// it.
std::optional<StoredItem> Storage::anyItem(const std::string& id) const {
    const auto found = items_.find(id);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

StorageResult<StoredItem> Storage::itemAtPath(const std::string& owner, const std::string& path) const {
    if (path.empty() || path.front() != '/') return std::unexpected(badRequest("invalid path " + path));
    auto current = root(owner);
    if (!current) return current;
    // The path "/" ends the loop before it starts and gives the root.
    std::size_t start = 1;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        // Doubled and closing slashes are passed over, so "//a//b/" names the same item as "/a/b".
        if (component.empty()) continue;
        if (!isValidName(component)) return std::unexpected(badRequest("invalid path " + path));
        // A path that leads on through a file, such as "/a.txt/b", is a missing item and not a bad
        // request.
        if (!current->isDirectory) return std::unexpected(notFound("no item at " + path));
        const auto child = childNamed(current->id, component);
        if (!child) return std::unexpected(notFound("no item at " + path));
        current = items_.at(*child);
    }
    return current;
}

// Collects names on the way up and joins them in reverse: for f in b in a it gathers f, b, a and
// returns "/a/b/f". The first name comes from the item passed in, so an altered copy gives the
// path it would have.
std::string Storage::pathOf(const StoredItem& item) const {
    std::vector<std::string> names;
    const StoredItem* current = &item;
    while (!current->parentId.empty()) {
        names.push_back(current->name);
        current = &items_.at(current->parentId);
    }
    if (names.empty()) return "/";
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
    return path;
}

// Returns copies, which lets `removeTree` delete items while going through the result. Directories
// come first, then files, each by the byte order of their names.
std::vector<StoredItem> Storage::children(const std::string& directoryId) const {
    std::vector<StoredItem> result;
    if (const auto found = children_.find(directoryId); found != children_.end()) {
        for (const auto& [name, id] : found->second) result.push_back(items_.at(id));
    }
    std::sort(result.begin(), result.end(), [](const StoredItem& a, const StoredItem& b) {
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        return a.name < b.name;
    });
    return result;
}

std::size_t Storage::childCount(const std::string& directoryId) const {
    const auto found = children_.find(directoryId);
    return found == children_.end() ? 0 : found->second.size();
}

std::optional<std::string> Storage::childNamed(const std::string& directoryId, const std::string& name) const {
    const auto found = children_.find(directoryId);
    if (found == children_.end()) return std::nullopt;
    const auto child = found->second.find(name);
    if (child != found->second.end()) return child->second;
    // Tried only when no exact match exists, so "A.txt" and "a.txt" in one directory both stay
    // reachable. If several names fold to the same text, the first in the listing is taken.
    if (caseInsensitiveNames_) {
        const auto folded = asciiLowercased(name);
        for (const auto& [childName, childId] : found->second) {
            if (asciiLowercased(childName) == folded) return childId;
        }
    }
    return std::nullopt;
}

// Flags belong to a path and not to an item id: they do not follow an item that moves, and they
// can be set before anything exists there. The key is brought to the form `pathOf` returns, so ""
// becomes "/" and "/a/" becomes "/a".
void Storage::setItemFlags(const std::string& owner, const std::string& path, const ItemFlags& flags) {
    std::string key = path.empty() ? "/" : path;
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    flags_[owner][key] = flags;
}

ItemFlags Storage::flags(const StoredItem& item) const {
    // Spares building the path for users without any flags.
    if (!flags_.contains(item.owner)) return {};
    return flags(item, pathOf(item));
}

ItemFlags Storage::flags(const StoredItem& item, const std::string& path) const {
    const auto user = flags_.find(item.owner);
    if (user == flags_.end()) return {};
    // Only the exact path counts; flags of a directory above are not inherited.
    const auto found = user->second.find(path);
    return found == user->second.end() ? ItemFlags{} : found->second;
}

StorageResult<void> Storage::checkWritable(const StoredItem& directory) const {
    if (!flags(directory).writable) return std::unexpected(forbidden("not writable: " + pathOf(directory)));
    return {};
}

std::string Storage::freeName(const std::string& directoryId, const std::string& name) const {
    // "report.txt" becomes "report (1).txt", "report (2).txt", ...; a leading
    // dot does not start an extension.
    const auto dot = name.rfind('.');
    // ".profile" has its only dot at position 0, so it becomes ".profile (1)". Only the last dot
    // counts: "a.tar.gz" becomes "a.tar (1).gz".
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string{};
    for (int n = 1;; ++n) {
        std::string candidate = fmt::format("{} ({}){}", stem, n, extension);
        // Asks through `childNamed`, so a candidate that differs only in case is also taken when
        // names ignore case.
        if (!childNamed(directoryId, candidate)) return candidate;
    }
}

StorageResult<StoredItem> Storage::createDirectory(const std::string& owner, const std::string& parentId,
                                                   const std::string& name, std::optional<std::int64_t> mtime,
                                                   OnExist onExist) {
    if (!isValidName(name)) return std::unexpected(badRequest("invalid name"));
    auto parent = item(owner, parentId);
    if (!parent) return parent;
    if (!parent->isDirectory) return std::unexpected(badRequest("parent is not a directory"));
    // Tested before the name clash, so a directory that is not writable gives 403 whatever
    // `onExist` says.
    if (auto writable = checkWritable(*parent); !writable) return std::unexpected(writable.error());
    std::string finalName = name;
    if (const auto existing = childNamed(parentId, name)) {
        const StoredItem& clash = items_.at(*existing);
        switch (onExist) {
        case OnExist::fail:
            return std::unexpected(conflict("item exists: " + name));
        case OnExist::overwrite:
            // An existing directory is kept as it is; a file is not replaced by one.
            if (clash.isDirectory) return clash;
            return std::unexpected(conflict("a file exists: " + name));
        case OnExist::autoname:
            finalName = freeName(parentId, name);
            break;
        }
    }
    StoredItem directory;
    // The id is drawn only after all checks, so a refused request uses up no number.
    directory.id = nextId();
    directory.parentId = parentId;
    directory.owner = owner;
    directory.name = finalName;
    directory.isDirectory = true;
    directory.mtime = mtime.value_or(nowSeconds());
    keep(directory);
    return directory;
}

// Makes a finished body file the content of a new or an existing file. The body is taken over by
// renaming it; when an error is returned, it is still at its temporary path and left to the
// caller.
StorageResult<StoredItem> Storage::storeFile(const std::string& owner, const std::string& parentId,
                                             const std::string& name, std::optional<std::int64_t> mtime,
                                             OnExist onExist, bool replaceOnly,
                                             const std::filesystem::path& temporaryBlob, bool anyName) {
    if (!anyName && !isValidName(name)) return std::unexpected(badRequest("invalid name"));
    auto parent = item(owner, parentId);
    if (!parent) return parent;
    if (!parent->isDirectory) return std::unexpected(badRequest("parent is not a directory"));
    if (auto writable = checkWritable(*parent); !writable) return std::unexpected(writable.error());

    std::error_code ec;
    const auto size = std::filesystem::file_size(temporaryBlob, ec);
    if (ec) return std::unexpected(StorageError{500, "Internal Server Error: body lost"});

    std::optional<std::string> targetId;
    std::string finalName = name;
    const auto existing = childNamed(parentId, name);
    if (replaceOnly) {
        // PUT replaces an existing file only; the client falls back to POST on 403.
        if (!existing || items_.at(*existing).isDirectory) return std::unexpected(forbidden("no file " + name));
        targetId = existing;
    } else if (existing) {
        const StoredItem& clash = items_.at(*existing);
        switch (onExist) {
        case OnExist::fail:
            return std::unexpected(conflict("item exists: " + name));
        case OnExist::overwrite:
            if (clash.isDirectory) return std::unexpected(conflict("a directory exists: " + name));
            // Replacing keeps the item's id, so whatever refers to it by id, such as a share, now
            // leads to the new content.
            targetId = existing;
            break;
        case OnExist::autoname:
            finalName = freeName(parentId, name);
            break;
        }
    }

    StoredItem file;
    if (targetId) {
        // Starts from the stored record, which keeps its name: when names ignore case, a body sent
        // as "report.txt" that replaces "Report.txt" leaves the stored spelling.
        file = items_.at(*targetId);
    } else {
        file.id = nextId();
        file.parentId = parentId;
        file.owner = owner;
        file.name = finalName;
    }
    // The rename puts the new content in place of the old in one step. The record is changed only
    // after it succeeds, so on failure the old content and its record still belong together.
    std::filesystem::rename(temporaryBlob, blobPath(file.id), ec);
    if (ec) return std::unexpected(StorageError{500, "Internal Server Error: cannot store content"});
    file.size = size;
    file.mtime = mtime.value_or(nowSeconds());
    forgetContent(file.id);
    keep(file);
    return file;
}

// Writes a body file over part of a stored file. `patchWith` does the checks and the bookkeeping;
// the function passed to it only moves the bytes and returns how many there were.
StorageResult<StoredItem> Storage::patchFile(const std::string& owner, const std::string& id, std::uint64_t offset,
                                             const std::filesystem::path& temporaryBlob,
                                             std::optional<std::int64_t> mtime) {
    return patchWith(owner, id, offset, mtime, [&](const std::filesystem::path& blob) -> std::optional<std::uint64_t> {
        std::error_code ec;
        const auto length = std::filesystem::file_size(temporaryBlob, ec);
        if (ec || !copyInto(temporaryBlob, blob, offset)) return std::nullopt;
        return length;
    });
}

// The same as `patchFile` for content already in memory, which needs no temporary file.
StorageResult<StoredItem> Storage::patchFileContent(const std::string& owner, const std::string& id,
                                                    std::uint64_t offset, std::string_view content, std::optional<std::int64_t> mtime) {
    return patchWith(owner, id, offset, mtime, [&](const std::filesystem::path& blob) -> std::optional<std::uint64_t> {
        if (!writeInto(content, blob, offset)) return std::nullopt;
        return content.size();
    });
}

StorageResult<StoredItem> Storage::patchWith(
    const std::string& owner, const std::string& id, std::uint64_t offset, std::optional<std::int64_t> mtime,
    const std::function<std::optional<std::uint64_t>(const std::filesystem::path& blob)>& write) {
    auto target = item(owner, id);
    if (!target) return target;
    if (target->isDirectory) return std::unexpected(badRequest("not a file"));
    // An offset equal to the size is allowed and appends. Anything beyond it would leave a gap
    // that no one has written.
    if (offset > target->size) {
        return std::unexpected(StorageError{416, fmt::format("Requested Range Not Satisfiable: offset {} beyond size {}",
                                                             offset, target->size)});
    }
    const auto length = write(blobPath(id));
    if (!length) {
        return std::unexpected(StorageError{500, "Internal Server Error: cannot write content"});
    }
    StoredItem stored = items_.at(id);
    // A patch can make the file longer but not shorter: at size 100, 30 bytes from offset 90 give
    // 120, while 5 bytes from offset 10 leave it at 100.
    stored.size = std::max<std::uint64_t>(stored.size, offset + *length);
    stored.mtime = mtime.value_or(nowSeconds());
    forgetContent(id);
    keep(stored);
    return stored;
}

// The flags of the parent decide, since deleting changes its listing. The returned record is a
// copy from before the deletion.
StorageResult<StoredItem> Storage::remove(const std::string& owner, const std::string& id) {
    auto target = item(owner, id);
    if (!target) return target;
    if (target->parentId.empty()) return std::unexpected(forbidden("the root cannot be deleted"));
    if (auto writable = checkWritable(items_.at(target->parentId)); !writable) return std::unexpected(writable.error());
    removeTree(id);
    return target;
}

// Deletes an item and everything below it, the children first. The order matters: a child needs
// its parents still in `items_` to find the root for its bytes and the directories to note as
// changed.
void Storage::removeTree(const std::string& id) {
    for (const auto& child : children(id)) removeTree(child.id);
    std::error_code ignored;
    // Directories have no blob, so finding nothing to remove is normal here.
    std::filesystem::remove(blobPath(id), ignored);
    const StoredItem& gone = items_.at(id);
    // Each file takes off its own bytes in its own call, so a directory has nothing left to
    // subtract.
    if (!gone.isDirectory && !gone.parentId.empty()) countBytes(rootAbove(gone.parentId), gone.size, false);
    noteChange(id, gone.parentId);
    forgetContent(id);
    directoryContentHashes_.erase(id);
    directoryBytes_.erase(id);
    if (const auto siblings = children_.find(gone.parentId); siblings != children_.end()) {
        siblings->second.erase(gone.name);
    }
    children_.erase(id);
    // This ends the life of `gone`, so every use of it comes before. `id` is still needed on the
    // next line and must not be a reference into the erased item.
    items_.erase(id);
    if (index_) index_->erase(id);
}

StorageResult<std::string> Storage::claimName(const std::string& directoryId, const std::string& name,
                                              OnExist onExist, const std::string& movingId) {
    const auto existing = childNamed(directoryId, name);
    // An item is no obstacle to itself: renaming "a.txt" to "A.txt" finds the same item when names
    // ignore case. `copy` passes an empty id, which matches no item.
    if (!existing || *existing == movingId) return name;
    switch (onExist) {
    case OnExist::fail:
        return std::unexpected(conflict("item exists: " + name));
    case OnExist::autoname:
        return freeName(directoryId, name);
    case OnExist::overwrite:
        if (items_.at(*existing).isDirectory) return std::unexpected(conflict("a directory exists: " + name));
        // The file in the way is deleted right here, so callers must have finished their own
        // checks before they claim a name.
        removeTree(*existing);
        return name;
    }
    return std::unexpected(conflict("item exists: " + name));
}

// Moves or renames by changing only the item's own record. Children refer to their parent by id
// and blobs are named by id, so nothing below a moved directory has to be touched.
StorageResult<StoredItem> Storage::move(const std::string& owner, const std::string& id,
                                        const std::string& destinationId, const std::string& name,
                                        OnExist onExist) {
    if (!isValidName(name)) return std::unexpected(badRequest("invalid name"));
    auto source = item(owner, id);
    if (!source) return source;
    if (source->parentId.empty()) return std::unexpected(forbidden("the root cannot be moved"));
    auto destination = item(owner, destinationId);
    if (!destination) return destination;
    if (!destination->isDirectory) return std::unexpected(badRequest("destination is not a directory"));
    if (auto writable = checkWritable(items_.at(source->parentId)); !writable) return std::unexpected(writable.error());
    if (auto writable = checkWritable(*destination); !writable) return std::unexpected(writable.error());
    // A directory cannot go below itself.
    for (std::string cursor = destination->id; !cursor.empty(); cursor = items_.at(cursor).parentId) {
        // The walk starts at the destination itself, so moving a directory directly into itself is
        // caught as well.
        if (cursor == source->id) return std::unexpected(badRequest("cannot move a directory into itself"));
    }
    const auto finalName = claimName(destinationId, name, onExist, id);
    if (!finalName) return std::unexpected(finalName.error());
    // A copy, because `keep` compares it with the stored record to find the old place.
    StoredItem moved = items_.at(id);
    moved.parentId = destinationId;
    moved.name = *finalName;
    keep(moved);
    return moved;
}

StorageResult<StoredItem> Storage::copyTree(const StoredItem& source, const std::string& destinationId,
                                            const std::string& name) {
    // Owner, size and modification time are taken over from the source; only id, parent and name
    // are new.
    StoredItem copied = source;
    copied.id = nextId();
    copied.parentId = destinationId;
    copied.name = name;
    if (!source.isDirectory) {
        std::error_code ec;
        std::filesystem::copy_file(blobPath(source.id), blobPath(copied.id),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(StorageError{500, "Internal Server Error: cannot copy content"});
    }
    // The directory has to be stored before its children are copied, since `keep` looks for their
    // root through it.
    keep(copied);
    if (source.isDirectory) {
        for (const auto& child : children(source.id)) {
            const auto result = copyTree(child, copied.id, child.name);
            if (!result) return result;
        }
    }
    return copied;
}

StorageResult<StoredItem> Storage::copy(const std::string& owner, const std::string& id,
                                        const std::string& destinationId, const std::string& name,
                                        OnExist onExist) {
    if (!isValidName(name)) return std::unexpected(badRequest("invalid name"));
    auto source = item(owner, id);
    if (!source) return source;
    if (source->parentId.empty()) return std::unexpected(forbidden("the root cannot be copied"));
    auto destination = item(owner, destinationId);
    if (!destination) return destination;
    if (!destination->isDirectory) return std::unexpected(badRequest("destination is not a directory"));
    if (auto writable = checkWritable(*destination); !writable) return std::unexpected(writable.error());
    for (std::string cursor = destination->id; !cursor.empty(); cursor = items_.at(cursor).parentId) {
        // Such a copy would not end: the new directory would turn up among the children still to
        // be copied.
        if (cursor == source->id) return std::unexpected(badRequest("cannot copy a directory into itself"));
    }
    if (onExist == OnExist::overwrite) {
        // With `overwrite`, `claimName` would delete the item found under this name, which here is
        // the source itself, before it had been copied.
        if (const auto clash = childNamed(destinationId, name); clash && *clash == id) {
            return std::unexpected(conflict("an item cannot replace itself: " + name));
        }
    }
    const auto finalName = claimName(destinationId, name, onExist, std::string{});
    if (!finalName) return std::unexpected(finalName.error());
    return copyTree(*source, destinationId, *finalName);
}

// Sets a file to any size, up or down. A file made longer reads as zero bytes in the added part.
StorageResult<StoredItem> Storage::truncate(const std::string& owner, const std::string& id, std::uint64_t size,
                                            std::optional<std::int64_t> mtime) {
    auto target = item(owner, id);
    if (!target) return target;
    if (target->isDirectory) return std::unexpected(badRequest("not a file"));
    std::error_code ec;
    std::filesystem::resize_file(blobPath(id), size, ec);
    if (ec) return std::unexpected(StorageError{500, "Internal Server Error: cannot truncate content"});
    StoredItem stored = *target;
    stored.size = size;
    stored.mtime = mtime.value_or(nowSeconds());
    forgetContent(id);
    keep(stored);
    return stored;
}

// The content's hash tree stays valid. The directories above still lose their cached hashes
// through `keep`, because the time is part of the item's meta hash.
StorageResult<StoredItem> Storage::setMtime(const std::string& owner, const std::string& id, std::int64_t mtime) {
    auto target = item(owner, id);
    if (!target) return target;
    StoredItem stored = *target;
    stored.mtime = mtime;
    keep(stored);
    return stored;
}

// Sums the tree once and remembers the result until `noteChange` drops it, which happens with
// every change below the directory.
std::uint64_t Storage::directoryBytes(const std::string& directoryId) const {
    if (const auto cached = directoryBytes_.find(directoryId); cached != directoryBytes_.end()) return cached->second;
    const std::uint64_t bytes = fileBytesWithin(directoryId);
    directoryBytes_[directoryId] = bytes;
    return bytes;
}

// Lists a whole tree depth first, so each directory stands directly before its own contents and a
// parent comes before its children.
std::vector<StoredItem> Storage::descendants(const std::string& directoryId) const {
    std::vector<StoredItem> result;
    for (const auto& child : children(directoryId)) {
        result.push_back(child);
        if (child.isDirectory) {
            auto below = descendants(child.id);
            result.insert(result.end(), below.begin(), below.end());
        }
    }
    return result;
}

// All blobs lie side by side, named by id alone, so the place of an item in the tree does not show
// in the folder.
std::filesystem::path Storage::blobPath(const std::string& id) const { return blobFolder_ / ("blob-" + id); }

// Lies in the blob folder itself so that `storeFile` can rename the body into place within one
// folder. The number from `nextId` keeps bodies that arrive at the same time apart.
std::filesystem::path Storage::newTemporaryPath() { return blobFolder_ / ("incoming-" + nextId()); }

} // namespace korvana::emulator
