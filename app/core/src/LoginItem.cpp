/*
 * Turns starting at login on or off by writing or removing a desktop entry in the user's autostart
 * folder. The constructor settles the entry's path and the helper program's path, desktopEntry
 * makes the text, and setEnabled applies it and logs failures.
 */
#include <KorvanaAppCore/LoginItem.h>

#include "AtomicFileWrite.h"

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/KvConfigurationProvider.h>

#include <cstdlib>
#include <system_error>

namespace korvana::app {

LoginItem::LoginItem(Options options)
{
    if (options.appBundleIdentifier.empty()) {
        options.appBundleIdentifier = KvConfigurationProvider::shared().infoValue("AppBundleIdentifier");
    }
    // The helper is looked for beside the running program. If the link cannot be read, a relative
    // name remains, which desktopEntry refuses, so enabling fails instead of writing a broken
    // entry.
    if (options.helperProgram.empty()) {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        options.helperProgram = program.parent_path() / "korvana-launch-helper";
    }
    if (options.autostartFolder.empty()) {
        // A relative XDG_CONFIG_HOME is ignored in favour of HOME, as the base directory
        // convention accepts absolute paths only.
        if (const char* home = std::getenv("XDG_CONFIG_HOME"); home && home[0] == '/') {
            options.autostartFolder = std::filesystem::path(home) / "autostart";
        } else if (const char* user = std::getenv("HOME"); user && user[0] == '/') {
            options.autostartFolder = std::filesystem::path(user) / ".config" / "autostart";
        }
    }
    helperProgram_ = std::move(options.helperProgram);
    entryFile_ = options.autostartFolder / (options.appBundleIdentifier + ".desktop");
}

std::optional<std::string> LoginItem::desktopEntry(const std::filesystem::path& helperProgram)
{
    const std::string& path = helperProgram.native();
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    // The Exec key: the program as one quoted argument. Inside the quotes
    // "\"", "`", "$" and "\\" take a backslash, and the string value's own
    // escaping doubles every backslash: "\\$", "\\\\". A "%" is doubled.
    std::string quoted = "\"";
    for (const char c : path) {
        // A control character such as a newline could end the Exec line early, so the whole path
        // is refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return std::nullopt;
        }
        // "/a$b" becomes "/a\\$b": reading the string value leaves "\$", and reading the quoted
        // argument leaves "$". A backslash ends up as four, three added here and itself.
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
        } else if (c == '\\') {
            quoted += "\\\\\\";
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvana\n"
           "Comment=Starts Korvana when you log in\n"
           "Exec=" +
           quoted +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::setEnabled(bool enabled) const
{
    auto& log = AppLog::channel(AppLogChannel::applicationLifeCycle);
    if (!enabled) {
        std::error_code error;
        // Removing a missing file is no error, so disabling twice succeeds.
        std::filesystem::remove(entryFile_, error);
        if (error) {
            log.error("Cannot remove the login item " + entryFile_.string() + ": " + error.message());
            return false;
        }
        return true;
    }
    const auto entry = desktopEntry(helperProgram_);
    if (!entry) {
        log.error("The login item cannot start the helper at " + helperProgram_.string());
        return false;
    }
    if (const auto error = writeFileAtomically(entryFile_, *entry, 0644)) {
        log.error("Cannot write the login item " + entryFile_.string() + ": " + error.message());
        return false;
    }
    return true;
}

} // namespace korvana::app
