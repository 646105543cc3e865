#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvana::app {

/// The application's login item: an XDG autostart entry,
/// `$XDG_CONFIG_HOME/autostart/<AppBundleIdentifier>.desktop`, that runs the
/// login-item helper `korvana-launch-helper` when the user logs in.
class LoginItem {
public:
    struct Options {
        /// The entry's name without ".desktop"; empty: the build's
        /// `AppBundleIdentifier`.
        std::string appBundleIdentifier;
        /// The helper program; empty: "korvana-launch-helper" beside the
        /// running program.
        std::filesystem::path helperProgram;
        /// The autostart folder; empty: `$XDG_CONFIG_HOME/autostart` (or
        /// ~/.config/autostart).
        std::filesystem::path autostartFolder;
    };

    explicit LoginItem(Options options = {});

    /// Writes the entry (atomically) or removes it; whether that worked (a
    /// missing entry counts as removed). A helper path that cannot stand in an
    /// entry (not absolute, holding a line end or another control character)
    /// is refused. Failures are logged.
    bool setEnabled(bool enabled) const;

    const std::filesystem::path& entryFile() const noexcept { return entryFile_; }
    /// The entry's text for the helper at `helperProgram`; none for a path
    /// that cannot stand in one.
    static std::optional<std::string> desktopEntry(const std::filesystem::path& helperProgram);

private:
    std::filesystem::path helperProgram_;
    std::filesystem::path entryFile_;
};

} // namespace korvana::app
