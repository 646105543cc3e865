#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvana::emulator {

// A refused storage operation: the HTTP status the service answers with and
// its message ("Not Found: ...").
struct StorageError {
    int status = 500;
    std::string message;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// What to do when the name of a new item is taken ("on_exist").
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

// The storage tree of every user: items with ids and parent ids, names, sizes,
// modification times, and one blob file per stored file. Not thread-safe; the
// server serialises access. Content arrives as a finished temporary file
// (streamed there by the network layer) that is moved or copied into place.
class Storage {
public:
    explicit Storage(std::filesystem::path blobFolder);

    // A fresh empty tree for `owner`; returns its root's id.
    std::string createRoot(const std::string& owner);
    [[nodiscard]] StorageResult<StoredItem> root(const std::string& owner) const;

    [[nodiscard]] StorageResult<StoredItem> item(const std::string& owner, const std::string& id) const;
    // "/" is the root; "/a/b" walks the tree; a trailing "/" is ignored.
    [[nodiscard]] StorageResult<StoredItem> itemAtPath(const std::string& owner, const std::string& path) const;
    // "/" for a root, "/a/b" below it.
    [[nodiscard]] std::string pathOf(const StoredItem& item) const;
    // Children of a directory: directories first, then files, each by name.
    [[nodiscard]] std::vector<StoredItem> children(const std::string& directoryId) const;

    StorageResult<StoredItem> createDirectory(const std::string& owner, const std::string& parentId,
                                              const std::string& name, std::optional<std::int64_t> mtime,
                                              OnExist onExist);
    // Creates (`replaceOnly` false) or replaces (`replaceOnly` true, PUT) the
    // file `name` in the directory with the content of `temporaryBlob`, which
    // is consumed on success.
    StorageResult<StoredItem> storeFile(const std::string& owner, const std::string& parentId,
                                        const std::string& name, std::optional<std::int64_t> mtime,
                                        OnExist onExist, bool replaceOnly,
                                        const std::filesystem::path& temporaryBlob);
    // Writes the content of `temporaryBlob` into the file at `offset`; an offset
    // beyond the end is refused with 416.
    StorageResult<StoredItem> patchFile(const std::string& owner, const std::string& id, std::uint64_t offset,
                                        const std::filesystem::path& temporaryBlob,
                                        std::optional<std::int64_t> mtime);
    // Deletes a file, or a directory with everything below it. A root cannot go.
    StorageResult<StoredItem> remove(const std::string& owner, const std::string& id);

    [[nodiscard]] std::filesystem::path blobPath(const std::string& id) const;
    // A fresh path in the blob folder for an incoming body.
    std::filesystem::path newTemporaryPath();

    // Refuses "", ".", "..", and names holding "/" or NUL.
    static bool isValidName(const std::string& name);

private:
    std::string nextId();
    [[nodiscard]] std::optional<std::string> childNamed(const std::string& directoryId, const std::string& name) const;
    [[nodiscard]] std::string freeName(const std::string& directoryId, const std::string& name) const;
    void removeTree(const std::string& id);

    std::filesystem::path blobFolder_;
    std::map<std::string, StoredItem> items_;
    std::map<std::string, std::string> roots_; // owner -> root id
    std::uint64_t counter_ = 1000;
};

} // namespace korvana::emulator
