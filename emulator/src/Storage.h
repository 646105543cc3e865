#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ServerHashes.h"

#include <KorvanaEmulator/ItemFlags.h>

namespace korvana::emulator {

/// The current time in whole seconds since the epoch (item and share times).
std::int64_t nowSeconds();

// A refused storage operation: the HTTP status the service answers with and
// its message ("Not Found: ...").
struct StorageError {
    int status = 500;
    std::string message;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// What to do when the name of a new item is taken ("on_exist").
class StorageIndex;

enum class OnExist { fail, autoname, overwrite };

// "autoname" renames, "override" replaces, absent fails; anything else is refused.
std::optional<OnExist> parseOnExist(const std::optional<std::string>& value);

struct StoredItem {
    std::string id;
    std::string parentId; // empty for a root
    std::string owner;
    std::string name;     // "root" for a root
    bool isDirectory = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // whole seconds since 1970
};

// What changed since the last `takeChanges`: `direct` holds every changed
// item and the directories whose listing changed (the parents an item came to
// or left); `within` holds those and every directory above them.
struct StorageChanges {
    std::set<std::string> direct;
    std::set<std::string> within;
    [[nodiscard]] bool empty() const { return direct.empty(); }
};

// The storage tree of every user: items with ids and parent ids, names, sizes,
// modification times, and one blob file per stored file. Not thread-safe; the
// server serialises access. Content arrives as a finished temporary file
// (streamed there by the network layer) that is moved or copied into place.
// With an index file the tree is kept in SQLite too and reloaded on start.
class Storage {
public:
    explicit Storage(std::filesystem::path blobFolder, std::optional<std::filesystem::path> indexFile = std::nullopt);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // A fresh empty tree for `owner` (or the one kept in the index); returns its root's id.
    std::string createRoot(const std::string& owner);
    [[nodiscard]] StorageResult<StoredItem> root(const std::string& owner) const;

    [[nodiscard]] StorageResult<StoredItem> item(const std::string& owner, const std::string& id) const;
    // The item whoever owns it; for addresses that stand for themselves (public links).
    [[nodiscard]] std::optional<StoredItem> anyItem(const std::string& id) const;
    // "/" is the root; "/a/b" walks the tree; a trailing "/" is ignored.
    [[nodiscard]] StorageResult<StoredItem> itemAtPath(const std::string& owner, const std::string& path) const;
    // "/" for a root, "/a/b" below it.
    [[nodiscard]] std::string pathOf(const StoredItem& item) const;
    // Children of a directory: directories first, then files, each by name.
    [[nodiscard]] std::vector<StoredItem> children(const std::string& directoryId) const;
    [[nodiscard]] std::size_t childCount(const std::string& directoryId) const;

    StorageResult<StoredItem> createDirectory(const std::string& owner, const std::string& parentId,
                                              const std::string& name, std::optional<std::int64_t> mtime,
                                              OnExist onExist);
    // Creates (`replaceOnly` false) or replaces (`replaceOnly` true, PUT) the
    // file `name` in the directory with the content of `temporaryBlob`, which
    // is consumed on success. `anyName` (test set-up only) stores a name the
    // service refuses, as a hostile server would list it.
    StorageResult<StoredItem> storeFile(const std::string& owner, const std::string& parentId,
                                        const std::string& name, std::optional<std::int64_t> mtime,
                                        OnExist onExist, bool replaceOnly,
                                        const std::filesystem::path& temporaryBlob, bool anyName = false);
    // Writes the content of `temporaryBlob` (`content`) into the file at
    // `offset`; an offset beyond the end is refused with 416.
    StorageResult<StoredItem> patchFile(const std::string& owner, const std::string& id, std::uint64_t offset,
                                        const std::filesystem::path& temporaryBlob,
                                        std::optional<std::int64_t> mtime);
    StorageResult<StoredItem> patchFileContent(const std::string& owner, const std::string& id, std::uint64_t offset,
                                               std::string_view content, std::optional<std::int64_t> mtime);
    // Deletes a file, or a directory with everything below it. A root cannot go.
    StorageResult<StoredItem> remove(const std::string& owner, const std::string& id);
    // Moves an item below `destinationId` under `name` (rename when the parent
    // stays). A directory cannot go below itself; a root cannot move.
    StorageResult<StoredItem> move(const std::string& owner, const std::string& id,
                                   const std::string& destinationId, const std::string& name, OnExist onExist);
    // Copies an item (a directory with everything below it) below `destinationId` as `name`.
    StorageResult<StoredItem> copy(const std::string& owner, const std::string& id,
                                   const std::string& destinationId, const std::string& name, OnExist onExist);
    // Cuts or extends (with zero bytes) a file to `size`.
    StorageResult<StoredItem> truncate(const std::string& owner, const std::string& id, std::uint64_t size,
                                       std::optional<std::int64_t> mtime);
    StorageResult<StoredItem> setMtime(const std::string& owner, const std::string& id, std::int64_t mtime);
    // Every item below (not including) `directoryId`, depth first, directories before their content.
    [[nodiscard]] std::vector<StoredItem> descendants(const std::string& directoryId) const;
    // The bytes of every file below the directory `directoryId` (its "size"
    // in listings); kept until something below it changes.
    [[nodiscard]] std::uint64_t directoryBytes(const std::string& directoryId) const;
    // The bytes of every file below the root `rootId`; kept up to date with
    // each change, so a quota check does not walk the tree.
    [[nodiscard]] std::uint64_t fileBytesBelowRoot(const std::string& rootId) const;

    [[nodiscard]] std::filesystem::path blobPath(const std::string& id) const;
    // A fresh path in the blob folder for an incoming body.
    std::filesystem::path newTemporaryPath();

    // Refuses "", ".", "..", and names holding "/" or NUL.
    static bool isValidName(const std::string& name);

    // The service's hashes of an item ("nhash", "chash", "mhash"). Content
    // trees and directory content hashes are kept until something below
    // changes; an unreadable blob gives the zero hash.
    [[nodiscard]] std::string nameHash(const StoredItem& item) const;
    [[nodiscard]] std::string contentHash(const StoredItem& item) const;
    [[nodiscard]] std::string metaHash(const StoredItem& item) const;
    // The same with the item's name hash at hand.
    [[nodiscard]] std::string metaHash(const StoredItem& item, const std::string& nameHash) const;
    // The content tree of a file; absent when its blob cannot be read.
    [[nodiscard]] std::optional<hashes::FileHashTree> fileHashTree(const StoredItem& file) const;

    // The flags of `owner`'s item at `path` (see `EmulatorServer::setItemFlags`).
    void setItemFlags(const std::string& owner, const std::string& path, const ItemFlags& flags);
    [[nodiscard]] ItemFlags flags(const StoredItem& item) const;
    // The same for an item whose path (`pathOf`) is at hand.
    [[nodiscard]] ItemFlags flags(const StoredItem& item, const std::string& path) const;
    // Names of one directory clash ignoring ASCII letter case.
    void setCaseInsensitiveNames(bool caseInsensitive) { caseInsensitiveNames_ = caseInsensitive; }

    // The changes made since the last call, and forgets them.
    StorageChanges takeChanges();

private:
    // The checks and bookkeeping of a ranged write; `write` puts the bytes
    // into the blob and answers how many it wrote.
    StorageResult<StoredItem> patchWith(
        const std::string& owner, const std::string& id, std::uint64_t offset, std::optional<std::int64_t> mtime,
        const std::function<std::optional<std::uint64_t>(const std::filesystem::path& blob)>& write);
    // Records a change of `itemId` and of the listing of `parentId`, and
    // drops the directory content hashes from that parent up.
    void noteChange(const std::string& itemId, const std::string& parentId);
    void forgetContent(const std::string& fileId);
    // The top hash of a file's content tree, read and kept on first use;
    // none when its blob cannot be read (then it is read again next time).
    [[nodiscard]] const std::string* keptTopHash(const StoredItem& file) const;
    // The meta hash's bytes, from the bytes of the item's name hash.
    [[nodiscard]] static hashes::Digest metaDigest(const StoredItem& item, const hashes::Digest& nameDigest);

    std::string nextId();
    [[nodiscard]] std::optional<std::string> childNamed(const std::string& directoryId, const std::string& name) const;
    [[nodiscard]] std::string freeName(const std::string& directoryId, const std::string& name) const;
    void removeTree(const std::string& id);
    // 403 when the directory is not writable.
    [[nodiscard]] StorageResult<void> checkWritable(const StoredItem& directory) const;
    // Frees `name` in the directory as `onExist` says: the name to use, or the refusal.
    // An overwritten item is removed (a directory is never overwritten by another item).
    StorageResult<std::string> claimName(const std::string& directoryId, const std::string& name, OnExist onExist,
                                         const std::string& movingId);
    StorageResult<StoredItem> copyTree(const StoredItem& source, const std::string& destinationId,
                                       const std::string& name);
    void keep(const StoredItem& item);
    // The root above the directory `directoryId` (itself when it is one);
    // none for a directory that is not in any tree.
    [[nodiscard]] std::optional<std::string> rootAbove(const std::string& directoryId) const;
    // The bytes of the files in the tree of `directoryId`, walked.
    [[nodiscard]] std::uint64_t fileBytesWithin(const std::string& directoryId) const;
    void countBytes(const std::optional<std::string>& rootId, std::uint64_t bytes, bool added);

    std::filesystem::path blobFolder_;
    std::map<std::string, StoredItem> items_;
    std::map<std::string, std::string> roots_; // owner -> root id
    // directory id -> (name -> child id); listings and name lookups stay cheap in large trees.
    std::map<std::string, std::map<std::string, std::string>> children_;
    std::uint64_t counter_ = 1000;
    std::unique_ptr<StorageIndex> index_;
    StorageChanges changes_;
    std::map<std::string, std::map<std::string, ItemFlags>> flags_; // owner -> path -> flags
    bool caseInsensitiveNames_ = false;
    mutable std::map<std::string, hashes::FileHashTree> fileTrees_;       // file id -> content tree
    mutable std::map<std::string, std::string> directoryContentHashes_; // directory id -> "chash"
    mutable std::map<std::string, std::uint64_t> directoryBytes_;        // directory id -> bytes of its files
    std::map<std::string, std::uint64_t> fileBytesBelowRoot_;           // root id -> bytes of its files
};

} // namespace korvana::emulator
