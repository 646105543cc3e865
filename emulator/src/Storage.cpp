#include "Storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace korvana::emulator {
namespace {

StorageError notFound(const std::string& what) { return {404, "Not Found: " + what}; }
StorageError badRequest(const std::string& what) { return {400, "Bad Request: " + what}; }
StorageError conflict(const std::string& what) { return {409, "Conflict: " + what}; }
StorageError forbidden(const std::string& what) { return {403, "Forbidden: " + what}; }

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Copies `source` into `target` starting at `offset`, in small pieces, so a
// large body never sits in memory.
bool copyInto(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t offset) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::array<char, 64 * 1024> buffer{};
    bool ok = true;
    auto position = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ssize_t done = 0;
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
        if (!ok) break;
    }
    ::close(in);
    ok = ::close(out) == 0 && ok;
    return ok;
}

} // namespace

std::optional<OnExist> parseOnExist(const std::optional<std::string>& value) {
    if (!value) return OnExist::fail;
    if (*value == "autoname") return OnExist::autoname;
    if (*value == "override") return OnExist::overwrite;
    return std::nullopt;
}

Storage::Storage(std::filesystem::path blobFolder) : blobFolder_(std::move(blobFolder)) {
    std::filesystem::create_directories(blobFolder_);
}

bool Storage::isValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string Storage::nextId() { return std::to_string(++counter_); }

std::string Storage::createRoot(const std::string& owner) {
    StoredItem rootItem;
    rootItem.id = nextId();
    rootItem.owner = owner;
    rootItem.name = "root";
    rootItem.isDirectory = true;
    rootItem.mtime = nowSeconds();
    items_[rootItem.id] = rootItem;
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

StorageResult<StoredItem> Storage::itemAtPath(const std::string& owner, const std::string& path) const {
    if (path.empty() || path.front() != '/') return std::unexpected(badRequest("invalid path " + path));
    auto current = root(owner);
    if (!current) return current;
    std::size_t start = 1;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        if (!isValidName(component)) return std::unexpected(badRequest("invalid path " + path));
        if (!current->isDirectory) return std::unexpected(notFound("no item at " + path));
        const auto child = childNamed(current->id, component);
        if (!child) return std::unexpected(notFound("no item at " + path));
        current = items_.at(*child);
    }
    return current;
}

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

std::vector<StoredItem> Storage::children(const std::string& directoryId) const {
    std::vector<StoredItem> result;
    for (const auto& [id, candidate] : items_) {
        if (candidate.parentId == directoryId) result.push_back(candidate);
    }
    std::sort(result.begin(), result.end(), [](const StoredItem& a, const StoredItem& b) {
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        return a.name < b.name;
    });
    return result;
}

std::optional<std::string> Storage::childNamed(const std::string& directoryId, const std::string& name) const {
    for (const auto& [id, candidate] : items_) {
        if (candidate.parentId == directoryId && candidate.name == name) return id;
    }
    return std::nullopt;
}

std::string Storage::freeName(const std::string& directoryId, const std::string& name) const {
    // "report.txt" becomes "report (1).txt", "report (2).txt", ...; a leading
    // dot does not start an extension.
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string{};
    for (int n = 1;; ++n) {
        std::string candidate = fmt::format("{} ({}){}", stem, n, extension);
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
    directory.id = nextId();
    directory.parentId = parentId;
    directory.owner = owner;
    directory.name = finalName;
    directory.isDirectory = true;
    directory.mtime = mtime.value_or(nowSeconds());
    items_[directory.id] = directory;
    return directory;
}

StorageResult<StoredItem> Storage::storeFile(const std::string& owner, const std::string& parentId,
                                             const std::string& name, std::optional<std::int64_t> mtime,
                                             OnExist onExist, bool replaceOnly,
                                             const std::filesystem::path& temporaryBlob) {
    if (!isValidName(name)) return std::unexpected(badRequest("invalid name"));
    auto parent = item(owner, parentId);
    if (!parent) return parent;
    if (!parent->isDirectory) return std::unexpected(badRequest("parent is not a directory"));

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
            targetId = existing;
            break;
        case OnExist::autoname:
            finalName = freeName(parentId, name);
            break;
        }
    }

    StoredItem file;
    if (targetId) {
        file = items_.at(*targetId);
    } else {
        file.id = nextId();
        file.parentId = parentId;
        file.owner = owner;
        file.name = finalName;
    }
    std::filesystem::rename(temporaryBlob, blobPath(file.id), ec);
    if (ec) return std::unexpected(StorageError{500, "Internal Server Error: cannot store content"});
    file.size = size;
    file.mtime = mtime.value_or(nowSeconds());
    items_[file.id] = file;
    return file;
}

StorageResult<StoredItem> Storage::patchFile(const std::string& owner, const std::string& id, std::uint64_t offset,
                                             const std::filesystem::path& temporaryBlob,
                                             std::optional<std::int64_t> mtime) {
    auto target = item(owner, id);
    if (!target) return target;
    if (target->isDirectory) return std::unexpected(badRequest("not a file"));
    if (offset > target->size) {
        return std::unexpected(StorageError{416, fmt::format("Requested Range Not Satisfiable: offset {} beyond size {}",
                                                             offset, target->size)});
    }
    std::error_code ec;
    const auto length = std::filesystem::file_size(temporaryBlob, ec);
    if (ec || !copyInto(temporaryBlob, blobPath(id), offset)) {
        return std::unexpected(StorageError{500, "Internal Server Error: cannot write content"});
    }
    StoredItem& stored = items_.at(id);
    stored.size = std::max<std::uint64_t>(stored.size, offset + length);
    stored.mtime = mtime.value_or(nowSeconds());
    return stored;
}

StorageResult<StoredItem> Storage::remove(const std::string& owner, const std::string& id) {
    auto target = item(owner, id);
    if (!target) return target;
    if (target->parentId.empty()) return std::unexpected(forbidden("the root cannot be deleted"));
    removeTree(id);
    return target;
}

void Storage::removeTree(const std::string& id) {
    for (const auto& child : children(id)) removeTree(child.id);
    std::error_code ignored;
    std::filesystem::remove(blobPath(id), ignored);
    items_.erase(id);
}

std::filesystem::path Storage::blobPath(const std::string& id) const { return blobFolder_ / ("blob-" + id); }

std::filesystem::path Storage::newTemporaryPath() { return blobFolder_ / ("incoming-" + nextId()); }

} // namespace korvana::emulator
