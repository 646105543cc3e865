#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {

class PathResolver;

/// One entry of the file manager's sidebar: the folder it leads to (none when
/// it leads nowhere that exists, or to no local folder) and its name. Two
/// favourites are equal when they lead to the same folder.
struct FinderSidebarFavorite {
    std::optional<std::filesystem::path> url;
    std::string name;

    friend bool operator==(const FinderSidebarFavorite& left, const FinderSidebarFavorite& right)
    {
        return left.url == right.url;
    }
};

/// What the application does with the sidebar's favourites.
class FinderSidebarCompatibility {
public:
    virtual ~FinderSidebarCompatibility();
    virtual std::optional<std::vector<FinderSidebarFavorite>> currentFavorites() const = 0;
    virtual void addFavorite(const FinderSidebarFavorite& favorite) const = 0;
    virtual void removeAccountFavorites() const = 0;
};

/// The sidebar's favourites kept as the GTK bookmarks file
/// (`$XDG_CONFIG_HOME/gtk-3.0/bookmarks`): one "URI[ label]" a line. Every
/// change rewrites the file atomically and keeps every line it does not
/// remove byte for byte, also lines it cannot read as a bookmark (not UTF-8,
/// no URI). A missing or empty file is an empty list that adding appends to.
/// No state between calls: each operation reads the file afresh.
class FinderSidebarController final : public FinderSidebarCompatibility {
public:
    struct Options {
        /// The bookmarks file; empty: `defaultBookmarksFile()`.
        std::filesystem::path bookmarksFile;
        /// The URI of the sync folder's icon image; empty: no icon is set.
        std::string folderIconURI;
    };

    explicit FinderSidebarController(std::shared_ptr<PathResolver> pathResolver, Options options = {});

    /// The favourites in sidebar order; none when the file cannot be read or
    /// is larger than 1 MiB.
    std::optional<std::vector<FinderSidebarFavorite>> currentFavorites() const override;
    /// Appends the favourite (one without a folder is never added). When its
    /// folder exists, it gets the application's folder icon through
    /// `gio set <folder> metadata::custom-icon <uri>` (argument vector, no
    /// shell); without `gio` that is one log line.
    void addFavorite(const FinderSidebarFavorite& favorite) const override;
    /// Removes the entries of the account's folders (by folder), and entries
    /// named like the signed-in user that lead nowhere.
    void removeAccountFavorites() const override;

    static std::filesystem::path defaultBookmarksFile();

private:
    std::shared_ptr<PathResolver> pathResolver_;
    Options options_;
};

} // namespace korvana::app
