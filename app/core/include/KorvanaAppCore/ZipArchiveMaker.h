#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::app {

/// Why an archive was not made.
struct ZipArchiveError {
    enum class Kind {
        /// An item or the folder is no file URL (or no existing folder).
        notAFileURL,
        /// Copying an item or preparing the temporary folder failed.
        fileSystem,
        /// Writing the ZIP file failed.
        archive,
    };
    Kind kind = Kind::fileSystem;
    /// The URL (`notAFileURL`) or path concerned.
    std::string subject;
    /// For the log.
    std::string description;
};

/// Packs copies of files and folders into one ZIP archive.
///
/// Every item is copied into a private temporary folder under its last path
/// component, and the folder's content is packed with those names at the
/// archive's top. A SQLite database is copied through SQLite's online backup,
/// so that a database in use arrives whole and consistent (its "-wal",
/// "-shm" and "-journal" files are then not needed and left out); a database
/// that cannot be opened is copied with those files beside it. Symbolic links
/// are left out, never followed. The archive file is 0600 and replaces the
/// destination only when complete.
class ZipArchiveMaker {
public:
    /// The items, in order, as file URLs ("file:///home/…").
    std::vector<std::string> urlsToZip;

    /// Copies the items into a new temporary folder, packs it into
    /// `destinationURL` and removes the folder whether this worked or not.
    std::expected<void, ZipArchiveError> makeArchive(const std::string& destinationURL) const;

    /// Packs the content of the folder at `folderURL` into `destinationURL`.
    std::expected<void, ZipArchiveError> zipFolder(const std::string& folderURL,
                                                   const std::string& destinationURL) const;

    /// "file://" and the path, percent-encoded where a URL needs it.
    static std::string fileURL(const std::filesystem::path& path);
    /// The absolute path of a "file://" URL without query or fragment; none
    /// for anything else.
    static std::optional<std::filesystem::path> filePath(std::string_view url);
};

} // namespace korvana::app
