#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvana::finder {

/// The identity of the watched sync folder that survives a move or rename:
/// its volume (`f_fsid`) and file number (`st_ino`), and an open `O_PATH`
/// descriptor of the folder, through which its current place is read back
/// ("/proc/self/fd/N"). Holding the descriptor also keeps the folder's file
/// number from being given to another item while the identity lives.
///
/// A value type: copies share the descriptor.
class DirectoryIdentifier {
public:
    /// The identity of the directory at `path`; none when it cannot be
    /// examined (missing, not a directory, no access).
    static std::optional<DirectoryIdentifier> make(const std::string& path);

    /// The path the identity was taken from.
    const std::string& originalPath() const noexcept { return originalPath_; }
    const std::array<std::int32_t, 2>& fsid() const noexcept { return fsid_; }
    std::int64_t fileNumber() const noexcept { return fileNumber_; }

    /// Where the directory lies now; none when it was deleted, when the path
    /// the system reports leads to another item, or when that path is no
    /// UTF-8 text.
    std::optional<std::string> currentPath() const;

    friend bool operator==(const DirectoryIdentifier& left, const DirectoryIdentifier& right) noexcept
    {
        return left.originalPath_ == right.originalPath_ && left.fsid_ == right.fsid_ &&
               left.fileNumber_ == right.fileNumber_;
    }

private:
    struct Descriptor;

    DirectoryIdentifier() = default;

    std::string originalPath_;
    std::array<std::int32_t, 2> fsid_{};
    std::int64_t fileNumber_ = 0;
    std::shared_ptr<const Descriptor> descriptor_;
};

} // namespace korvana::finder
