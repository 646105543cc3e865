/*
 * Reads and edits the GTK bookmarks file that file managers show in their sidebar. Each line is
 * kept as its original bytes next to the favorite parsed from it, so lines that are not understood
 * are written back unchanged. Adding and removing both read the whole file, change the list of
 * lines and write it all again. If the file cannot be read, they give up rather than overwrite it.
 * No content is cached between calls.
 */
#include <KorvanaAppCore/FinderSidebarController.h>

#include "AtomicFileWrite.h"

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/InputChecks.h>
#include <KorvanaAppCore/PathResolver.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaPlatform/HttpPercentEncoding.h>
#include <KorvanaPlatform/ProcessLauncher.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <sys/wait.h>

namespace korvana::app {
namespace {

// 1,048,576 bytes. A larger file counts as unreadable, so it is neither listed nor edited.
constexpr std::uintmax_t bookmarksSizeLimit = 1U << 20U;

/// One line of the bookmarks file, with what it says when it is a bookmark.
struct BookmarkLine {
    std::string bytes; ///< the line as it stands, without its line end
    std::optional<FinderSidebarFavorite> favorite;
};

// endsWithLineEnd lets a file be written back byte for byte: "a\nb" is read as two lines with the
// flag false, and no line end is added after b.
struct BookmarksFile {
    std::vector<BookmarkLine> lines;
    bool endsWithLineEnd = true;
};

std::optional<FinderSidebarFavorite> parseBookmark(const std::string& line)
{
    if (line.empty() || !isValidUtf8(line) || line.find('\r') != std::string::npos) {
        return std::nullopt;
    }
    const std::size_t space = line.find(' ');
    const std::string uri = line.substr(0, space);
    // "<scheme>://…", the scheme a letter then letters, digits, "+", "-", ".".
    const std::size_t colon = uri.find("://");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) {
        return std::nullopt;
    }
    for (std::size_t index = 1; index < colon; ++index) {
        const auto c = static_cast<unsigned char>(uri[index]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    FinderSidebarFavorite favorite;
    // The url is set only if the path exists at this moment. A bookmark to a folder that is gone
    // thus has a name but no url, which removeAccountFavorites relies on.
    if (const auto path = common::filePath(uri)) {
        struct stat status {};
        if (::stat(path->c_str(), &status) == 0) {
            favorite.url = *path;
        }
    }
    if (space != std::string::npos) {
        favorite.name = line.substr(space + 1);
    } else {
        std::string last = uri.substr(colon + 3);
        while (last.size() > 1 && last.ends_with('/')) {
            last.pop_back();
        }
        last = last.substr(last.find_last_of('/') == std::string::npos ? 0 : last.find_last_of('/') + 1);
        favorite.name = platform::percentDecode(last).value_or(last);
    }
    return favorite;
}

/// The file's lines; none when it cannot be read or is too large. A missing
/// file has no lines.
std::optional<BookmarksFile> readBookmarks(const std::filesystem::path& file)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) {
        // A missing file must differ from an unreadable one, as the first favorite can then be
        // added to an empty list.
        if (error == std::errc::no_such_file_or_directory) {
            return BookmarksFile{};
        }
        return std::nullopt;
    }
    if (size > bookmarksSizeLimit) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    BookmarksFile bookmarks;
    std::size_t start = 0;
    // A line end closes a line and does not open another: "a\n" gives one line, not a second empty
    // one.
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        BookmarkLine line;
        line.bytes = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        line.favorite = parseBookmark(line.bytes);
        bookmarks.lines.push_back(std::move(line));
        if (end == std::string::npos) {
            bookmarks.endsWithLineEnd = false;
            break;
        }
        start = end + 1;
    }
    return bookmarks;
}

/// The file the bookmarks are written to: a linked bookmarks file (kept by a
/// dotfile manager) is written where it leads.
std::filesystem::path writtenBookmarksFile(const std::filesystem::path& file)
{
    std::error_code error;
    if (std::filesystem::is_symlink(file, error)) {
        const auto target = std::filesystem::weakly_canonical(file, error);
        if (!error) {
            return target;
        }
    }
    return file;
}

// Joins the lines and writes them in one go. A failure is logged and returned as false.
bool writeBookmarks(const std::filesystem::path& file, const BookmarksFile& bookmarks)
{
    std::string content;
    for (std::size_t index = 0; index < bookmarks.lines.size(); ++index) {
        content += bookmarks.lines[index].bytes;
        if (index + 1 < bookmarks.lines.size() || bookmarks.endsWithLineEnd) {
            content += '\n';
        }
    }
    const auto target = writtenBookmarksFile(file);
    struct stat status {};
    // Keeps the permission bits of an existing file, so one with 0600 stays private to its owner;
    // a new file gets 0644.
    const mode_t mode = ::stat(target.c_str(), &status) == 0 ? (status.st_mode & 0777U) : 0644U;
    if (const auto error = writeFileAtomically(target, content, mode)) {
        AppLog::channel(AppLogChannel::finderSidebar)
            .error("Cannot write the bookmarks file " + target.string() + ": " + error.message());
        return false;
    }
    return true;
}

// Makes two spellings of a folder equal: "/a/./b/" normalizes to "/a/b/", whose empty file name is
// then dropped to give "/a/b". The root stays as it is. This works on the text alone, so symbolic
// links are not resolved.
std::filesystem::path comparableFolder(const std::filesystem::path& folder)
{
    auto normal = folder.lexically_normal();
    return normal.has_filename() || normal == "/" ? normal : normal.parent_path();
}

// The icon is optional: an empty URI skips it, and a missing gio program or a failed call only
// leaves a warning.
void setFolderIcon(const std::filesystem::path& folder, const std::string& iconURI)
{
    auto& log = AppLog::channel(AppLogChannel::finderSidebar);
    if (iconURI.empty()) {
        return;
    }
    if (!platform::process::isExecutableFound("gio")) {
        log.warning("The folder icon of " + folder.string() + " is not set: the program gio is not installed");
        return;
    }
    const auto status = platform::process::run({"gio", "set", folder.string(), "metadata::custom-icon", iconURI},
                                               std::chrono::seconds(5), {.searchPath = true});
    // The exit code has a meaning only if the process ended by itself, so WIFEXITED must be
    // checked before WEXITSTATUS.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        log.warning("The folder icon of " + folder.string() + " could not be set");
    }
}

} // namespace

FinderSidebarCompatibility::~FinderSidebarCompatibility() = default;

FinderSidebarController::FinderSidebarController(std::shared_ptr<PathResolver> pathResolver, Options options)
    : pathResolver_(std::move(pathResolver))
    , options_(std::move(options))
{
    if (options_.bookmarksFile.empty()) {
        options_.bookmarksFile = defaultBookmarksFile();
    }
}

// Only absolute paths from the environment are accepted; a relative XDG_CONFIG_HOME is passed over
// in favor of HOME. With HOME set to /home/a the result is /home/a/.config/gtk-3.0/bookmarks.
std::filesystem::path FinderSidebarController::defaultBookmarksFile()
{
    std::filesystem::path configuration;
    if (const char* home = std::getenv("XDG_CONFIG_HOME"); home && home[0] == '/') {
        configuration = home;
    } else if (const char* user = std::getenv("HOME"); user && user[0] == '/') {
        configuration = std::filesystem::path(user) / ".config";
    } else {
        configuration = "/.config";
    }
    return configuration / "gtk-3.0" / "bookmarks";
}

// nullopt means the file could not be read, while an empty list means it holds no bookmarks or
// does not exist.
std::optional<std::vector<FinderSidebarFavorite>> FinderSidebarController::currentFavorites() const
{
    const auto bookmarks = readBookmarks(options_.bookmarksFile);
    if (!bookmarks) {
        return std::nullopt;
    }
    std::vector<FinderSidebarFavorite> favorites;
    for (const auto& line : bookmarks->lines) {
        if (line.favorite) {
            favorites.push_back(*line.favorite);
        }
    }
    return favorites;
}

void FinderSidebarController::addFavorite(const FinderSidebarFavorite& favorite) const
{
    // A line break in the name would split the bookmark into two lines of the file.
    if (!favorite.url || favorite.name.find_first_of("\r\n") != std::string::npos) {
        return;
    }
    auto bookmarks = readBookmarks(options_.bookmarksFile);
    if (!bookmarks) {
        return;
    }
    struct stat status {};
    // Only a folder that exists gets an icon; a favorite that is a file, or is missing, is still
    // added.
    if (::stat(favorite.url->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        setFolderIcon(*favorite.url, options_.folderIconURI);
    }
    std::string line = common::fileURL(favorite.url->string());
    if (!favorite.name.empty()) {
        line += " " + favorite.name;
    }
    bookmarks->lines.push_back({line, favorite});
    // The new line always gets a line end. If the former last line had none, writeBookmarks adds
    // one because it is no longer last: "a" plus "b" is written as "a\nb\n".
    bookmarks->endsWithLineEnd = true;
    writeBookmarks(options_.bookmarksFile, *bookmarks);
}

void FinderSidebarController::removeAccountFavorites() const
{
    auto bookmarks = readBookmarks(options_.bookmarksFile);
    if (!bookmarks || !pathResolver_) {
        return;
    }
    const auto folders = pathResolver_->syncFolderPaths();
    const auto names = pathResolver_->userFolderNames();
    const auto belongsToAccount = [&](const FinderSidebarFavorite& favorite) {
        // A bookmark whose target exists is judged by its path alone, so another folder that
        // merely shares an account folder's name stays. The name is compared only when the target
        // is gone and there is no path to go by.
        if (favorite.url) {
            for (const auto& folder : folders) {
                if (comparableFolder(*favorite.url) == comparableFolder(folder)) {
                    return true;
                }
            }
            return false;
        }
        for (const auto& name : names) {
            if (favorite.name == name) {
                return true;
            }
        }
        return false;
    };
    const auto before = bookmarks->lines.size();
    std::erase_if(bookmarks->lines,
                  [&](const BookmarkLine& line) { return line.favorite && belongsToAccount(*line.favorite); });
    // The file is left untouched when nothing was removed.
    if (bookmarks->lines.size() != before) {
        writeBookmarks(options_.bookmarksFile, *bookmarks);
    }
}

} // namespace korvana::app
