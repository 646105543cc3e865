/*
 * Moves the contents of one directory into another by renaming, one entry at a time. If the target
 * directory cannot be made, nothing is moved and the sync root setting is set to the source
 * directory. Failures of single entries are logged and do not stop the rest.
 */
#include <KorvanaAppCore/FileController.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

namespace korvana::app {

FileController::FileController(std::shared_ptr<settings::SettingsManagerProtocol> settings)
    : settings_(std::move(settings))
{
}

void FileController::move(const std::string& directory, const std::string& to) const
{
    auto& log = AppLog::channel(AppLogChannel::flow);
    std::error_code error;
    std::filesystem::create_directories(to, error);
    // The second check also covers a path that exists but is not a directory.
    if (error || !std::filesystem::is_directory(to, error)) {
        log.error("Cannot create directory at " + to + ".");
        if (settings_) {
            settings_->setSyncRoot(directory);
        }
        return;
    }
    // The whole listing first, folders before their contents: an entry below
    // a folder that has already moved then fails on its own and is logged.
    std::vector<std::filesystem::path> entries;
    std::filesystem::recursive_directory_iterator walk(
        directory, std::filesystem::directory_options::skip_permission_denied, error);
    if (error) {
        return;
    }
    for (; walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        // A walk that breaks off is not fatal: the entries listed so far are still moved.
        if (error) {
            break;
        }
        // Stored relative to the source, so the same tail can be joined to both roots.
        entries.push_back(walk->path().lexically_relative(directory));
    }
    for (const auto& entry : entries) {
        const std::string source = (std::filesystem::path(directory) / entry).string();
        const std::string target = (std::filesystem::path(to) / entry).string();
        if (source == target) {
            continue;
        }
        // RENAME_NOREPLACE makes the call fail when the target exists, instead of overwriting it.
        // If folder a is already in the target, moving a fails, but a/x is listed separately and
        // still moves into the existing folder.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            log.error("Cannot move item from " + source + " to " + target + ".");
        }
    }
}

} // namespace korvana::app
