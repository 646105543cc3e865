/*
 * Builds a zip archive in two stages. makeArchive decodes each file URL and copies the item it
 * names into a fresh temporary folder, then zipFolder compresses that folder into a partial file
 * beside the destination and renames it into place. SQLite databases are recognised by their
 * header and copied through a backup, so that one in use still gives a coherent copy; symbolic
 * links and special files are left out without an error. The first failure ends the work and is
 * returned as a ZipArchiveError, after the temporary items have been removed.
 */
#include <KorvanaAppCore/ZipArchiveMaker.h>

#include <minizip/zip.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h> // mkdtemp, mkstemp
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;
using Kind = ZipArchiveError::Kind;

constexpr std::string_view fileScheme = "file://";
// The length is given because the header ends in a NUL byte: 15 visible characters plus the NUL
// make 16, and a view built from the bare literal would stop at 15.
constexpr std::string_view sqliteHeader{"SQLite format 3\0", 16};
constexpr std::array<std::string_view, 3> databaseCompanions{"-wal", "-shm", "-journal"};
constexpr std::size_t copyChunk = 64U * 1024U;

// The std::unexpected returned here converts to the std::expected result of whichever function
// returns it.
std::unexpected<ZipArchiveError> archiveFailure(Kind kind, std::string subject, std::string description)
{
    return std::unexpected(ZipArchiveError{kind, std::move(subject), std::move(description)});
}

// Gives 0 to 15 for a hexadecimal digit of either case, and -1 for other characters, which
// filePath uses to refuse a malformed escape.
int hexValue(char character)
{
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// Decides by content, not by extension. A file shorter than 16 bytes, or one that cannot be
// opened, fails the read and counts as no database.
bool isSQLiteDatabase(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<char, sqliteHeader.size()> header{};
    return in.read(header.data(), header.size()) && std::string_view(header.data(), header.size()) == sqliteHeader;
}

// The companion files of a database: "-wal", "-shm", "-journal".
bool isDatabaseCompanion(const fs::path& path)
{
    const auto name = path.filename().string();
    for (const auto suffix : databaseCompanions) {
        // The name must be longer than the suffix, or the database name would be empty. For
        // "notes.db-wal", 12 characters less 4 leave "notes.db", which must exist beside it and
        // carry the SQLite header; otherwise the file is treated as ordinary data.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            auto database = path;
            database.replace_filename(name.substr(0, name.size() - suffix.size()));
            std::error_code error;
            if (fs::is_regular_file(fs::symlink_status(database, error)) && isSQLiteDatabase(database)) {
                return true;
            }
        }
    }
    return false;
}

// A consistent copy through SQLite's online backup; false when the source
// cannot be read that way.
bool backUpDatabase(const fs::path& source, const fs::path& target)
{
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                        nullptr) == SQLITE_OK) {
        // Waits up to 5000 ms for locks held by other connections before giving up.
        sqlite3_busy_timeout(from, 5000);
        if (sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main"); backup != nullptr) {
            // A page count of -1 copies the whole database in one step. Both results are needed:
            // finish can return SQLITE_OK after a step that only met a busy or locked database, so
            // SQLITE_DONE is what proves the copy complete.
            const int stepped = sqlite3_backup_step(backup, -1);
            copied = sqlite3_backup_finish(backup) == SQLITE_OK && stepped == SQLITE_DONE;
        }
    }
    // Runs on every outcome: a failed open can still leave a handle to release, and closing a null
    // handle does nothing.
    sqlite3_close_v2(to);
    sqlite3_close_v2(from);
    // A half-written target has to go, because the plain copy that copyItem falls back on refuses
    // a target that exists.
    if (!copied) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    return copied;
}

std::expected<void, ZipArchiveError> copyFile(const fs::path& source, const fs::path& target)
{
    std::error_code error;
    // Looking at the link itself means that even a dangling symbolic link counts as an item in the
    // way.
    if (fs::exists(fs::symlink_status(target, error))) {
        return archiveFailure(Kind::fileSystem, target.string(), "an item named " + target.filename().string() + " is there");
    }
    fs::copy_file(source, target, fs::copy_options::none, error);
    if (error) {
        return archiveFailure(Kind::fileSystem, source.string(), "cannot copy " + source.string() + ": " + error.message());
    }
    return {};
}

// Copies the item at `source` to `target` (which must not exist).
std::expected<void, ZipArchiveError> copyItem(const fs::path& source, const fs::path& target)
{
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    if (error) {
        return archiveFailure(Kind::fileSystem, source.string(), "cannot read " + source.string() + ": " + error.message());
    }
    if (fs::is_symlink(status)) {
        return {};
    }
    if (fs::is_directory(status)) {
        // create_directory returns false without an error when the folder is already there, so a
        // second folder of the same name fails instead of being merged into the first.
        if (!fs::create_directory(target, error) || error) {
            return archiveFailure(Kind::fileSystem, target.string(), "cannot create " + target.string());
        }
        // Companions are skipped because copying their database accounts for them: the backup
        // reads through them, and the fallback copies them itself. If the folder cannot be opened
        // the loop has no entries, and the error is reported below it.
        for (const auto& entry : fs::directory_iterator(source, error)) {
            if (!isDatabaseCompanion(entry.path())) {
                if (auto copied = copyItem(entry.path(), target / entry.path().filename()); !copied) {
                    return copied;
                }
            }
        }
        if (error) {
            return archiveFailure(Kind::fileSystem, source.string(), "cannot list " + source.string());
        }
        return {};
    }
    if (!fs::is_regular_file(status)) {
        return {};
    }
    if (isSQLiteDatabase(source)) {
        // Must come before the backup, which deletes its target on failure and would otherwise
        // remove an item copied earlier.
        if (fs::exists(fs::symlink_status(target, error))) {
            return archiveFailure(Kind::fileSystem, target.string(), "an item named " + target.filename().string() + " is there");
        }
        if (backUpDatabase(source, target)) {
            return {};
        }
        // Unreadable as a database: the file with its companions as they are.
        for (const auto suffix : databaseCompanions) {
            auto companion = source;
            companion += std::string(suffix);
            auto companionTarget = target;
            companionTarget += std::string(suffix);
            if (fs::is_regular_file(fs::symlink_status(companion, error))) {
                if (auto copied = copyFile(companion, companionTarget); !copied) {
                    return copied;
                }
            }
        }
    }
    return copyFile(source, target);
}

// Adds the files below `folder` to the archive under `prefix`.
std::expected<void, ZipArchiveError> addFolder(zipFile archive, const fs::path& folder, const std::string& prefix)
{
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        entries.push_back(entry);
    }
    if (error) {
        return archiveFailure(Kind::archive, folder.string(), "cannot list " + folder.string());
    }
    // Directory iteration has no defined order; sorting by path gives the same entry order for the
    // same tree.
    std::ranges::sort(entries, {}, [](const fs::directory_entry& entry) { return entry.path(); });
    for (const auto& entry : entries) {
        const auto name = prefix + entry.path().filename().string();
        const auto status = entry.symlink_status(error);
        if (fs::is_directory(status)) {
            // The trailing slash marks the entry as a folder, so empty folders are kept too. With
            // the prefix "a/" and a folder "b", the entry is "a/b/" and its files become "a/b/c"
            // and so on.
            zip_fileinfo info{};
            if (zipOpenNewFileInZip64(archive, (name + "/").c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0) !=
                    ZIP_OK ||
                zipCloseFileInZip(archive) != ZIP_OK) {
                return archiveFailure(Kind::archive, name, "cannot add the folder " + name);
            }
            if (auto added = addFolder(archive, entry.path(), name + "/"); !added) {
                return added;
            }
            continue;
        }
        if (!fs::is_regular_file(status)) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        zip_fileinfo info{};
        // The upper 16 bits hold the Unix mode: a regular file, readable and writable by its owner
        // only, whatever the mode of the source.
        info.external_fa = 0100600U << 16U;
        // The final 1 turns on Zip64 for the entry, which a file of 4 GiB or more needs.
        if (!in || zipOpenNewFileInZip64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                         Z_DEFAULT_COMPRESSION, 1) != ZIP_OK) {
            return archiveFailure(Kind::archive, name, "cannot add " + name);
        }
        std::vector<char> buffer(copyChunk);
        bool written = true;
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto count = in.gcount();
            if (count > 0 && zipWriteInFileInZip(archive, buffer.data(), static_cast<unsigned>(count)) != ZIP_OK) {
                written = false;
                break;
            }
        }
        // The close comes first so that the entry is closed even after a failed write. A loop that
        // ended without reaching the end of the file means a read error, and the entry would be
        // truncated.
        if (zipCloseFileInZip(archive) != ZIP_OK || !written || (!in.eof())) {
            return archiveFailure(Kind::archive, name, "cannot write " + name);
        }
    }
    return {};
}

} // namespace

// Escapes each byte outside letters, digits and "/-._~", so a space (0x20) becomes "%20". The
// unsigned type keeps bytes above 127 from being negative in isalnum and in the shift.
std::string ZipArchiveMaker::fileURL(const fs::path& path)
{
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string url(fileScheme);
    for (const unsigned char character : path.string()) {
        if (std::isalnum(character) != 0 || std::string_view("/-._~").find(static_cast<char>(character)) !=
                                                std::string_view::npos) {
            url.push_back(static_cast<char>(character));
        } else {
            url.push_back('%');
            url.push_back(hex.at(character >> 4U));
            url.push_back(hex.at(character & 0x0FU));
        }
    }
    return url;
}

// Reverses fileURL, apart from normalising the path; gives nullopt for anything that is not a
// well-formed local file URL.
std::optional<fs::path> ZipArchiveMaker::filePath(std::string_view url)
{
    if (!url.starts_with(fileScheme)) {
        return std::nullopt;
    }
    url.remove_prefix(fileScheme.size());
    // "file://localhost/…" names this computer too.
    if (url.starts_with("localhost/")) {
        url.remove_prefix(std::string_view("localhost").size());
    }
    if (!url.starts_with('/') || url.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string path;
    for (std::size_t index = 0; index < url.size(); ++index) {
        if (url[index] != '%') {
            path.push_back(url[index]);
            continue;
        }
        if (index + 2 >= url.size() || hexValue(url[index + 1]) < 0 || hexValue(url[index + 2]) < 0) {
            return std::nullopt;
        }
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        const char decoded = static_cast<char>(hexValue(url[index + 1]) * 16 + hexValue(url[index + 2]));
        // A NUL would cut the path short in the C calls that receive it.
        if (decoded == '\0') {
            return std::nullopt;
        }
        path.push_back(decoded);
        index += 2;
    }
    // Normalising after decoding also resolves escaped dots: "/a/%2E%2E/b" becomes "/b".
    return fs::path(path).lexically_normal();
}

std::expected<void, ZipArchiveError> ZipArchiveMaker::makeArchive(const std::string& destinationURL) const
{
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "korvana-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return archiveFailure(Kind::fileSystem, pattern, "cannot create a temporary folder: " + std::string(std::strerror(errno)));
    }
    const fs::path folder(pattern);
    std::expected<void, ZipArchiveError> result;
    for (const auto& url : urlsToZip) {
        const auto path = filePath(url);
        if (!path) {
            result = archiveFailure(Kind::notAFileURL, url, "not a file URL: " + url);
            break;
        }
        // A trailing slash leaves the filename empty, so "/a/b/" takes "b" from its parent path.
        // The root has no name either way and is refused.
        const auto name = path->filename().empty() ? path->parent_path().filename() : path->filename();
        if (name.empty()) {
            result = archiveFailure(Kind::notAFileURL, url, "no item name in " + url);
            break;
        }
        // Items land side by side under their last name, so "/a/x" and "/b/x" collide and the
        // second one fails.
        result = copyItem(*path, folder / name);
        if (!result) {
            break;
        }
    }
    if (result) {
        result = zipFolder(fileURL(folder), destinationURL);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}

std::expected<void, ZipArchiveError> ZipArchiveMaker::zipFolder(const std::string& folderURL,
                                                                const std::string& destinationURL) const
{
    const auto folder = filePath(folderURL);
    std::error_code error;
    if (!folder || !fs::is_directory(fs::symlink_status(*folder, error))) {
        return archiveFailure(Kind::notAFileURL, folderURL, "not the URL of a folder: " + folderURL);
    }
    const auto destination = filePath(destinationURL);
    if (!destination || destination->filename().empty()) {
        return archiveFailure(Kind::notAFileURL, destinationURL, "not a file URL: " + destinationURL);
    }
    // Written under a private name beside the destination, 0600 from the start.
    std::string pattern = (destination->parent_path() / ("." + destination->filename().string() + ".XXXXXX")).string();
    // Creates the file under a unique name and writes that name into the pattern. The descriptor
    // is closed again because zipOpen64 opens the file by path.
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) {
        return archiveFailure(Kind::archive, destination->string(),
                       "cannot write beside " + destination->string() + ": " + std::strerror(errno));
    }
    ::fchmod(descriptor, 0600);
    ::close(descriptor);
    const fs::path partial(pattern);
    std::expected<void, ZipArchiveError> result;
    zipFile archive = zipOpen64(partial.c_str(), APPEND_STATUS_CREATE);
    if (archive == nullptr) {
        result = archiveFailure(Kind::archive, partial.string(), "cannot open the archive " + partial.string());
    } else {
        result = addFolder(archive, *folder, "");
        // zipClose comes first in the condition so that the archive is closed even when adding
        // failed; an earlier error is kept in preference to this one.
        if (zipClose(archive, nullptr) != ZIP_OK && result) {
            result = archiveFailure(Kind::archive, partial.string(), "cannot finish the archive " + partial.string());
        }
    }
    if (result) {
        // Both names are in one folder, so the rename replaces an existing destination in a single
        // step, and readers never see a half-written archive there.
        fs::rename(partial, *destination, error);
        if (error) {
            result = archiveFailure(Kind::archive, destination->string(),
                             "cannot write " + destination->string() + ": " + error.message());
        }
    }
    if (!result) {
        fs::remove(partial, error);
    }
    return result;
}

} // namespace korvana::app
