#pragma once

#include <memory>
#include <string>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

/// Moves the contents of the sync root when the user relocates it.
class FileController {
public:
    explicit FileController(std::shared_ptr<settings::SettingsManagerProtocol> settings);

    /// Creates `to` (with its parents) and moves every entry of `directory`
    /// into it, a folder before its contents (which then travel with it).
    /// A move never replaces an existing item (`RENAME_NOREPLACE`); each
    /// failed move is logged ("Cannot move item from <S> to <P>.") and the
    /// rest go on. When `to` cannot be created ("Cannot create directory at
    /// <T>."), nothing moves and `syncRoot` becomes `directory`. Symbolic
    /// links are moved as links, never followed.
    void move(const std::string& directory, const std::string& to) const;

private:
    std::shared_ptr<settings::SettingsManagerProtocol> settings_;
};

} // namespace korvana::app
