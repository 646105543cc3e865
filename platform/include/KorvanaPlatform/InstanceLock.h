#pragma once

#include <expected>
#include <filesystem>
#include <optional>

namespace korvana::platform {

/// "One of this program runs": an exclusive `flock` on a file that the
/// running instance holds for its life. Another process (the application,
/// asking whether the badge extension runs) only tests it. The kernel drops
/// the lock when the holder ends, however it ends.
///
/// The files live in the user's private runtime folder,
/// `$XDG_RUNTIME_DIR/korvana/` (mode 0700): a folder that is a symbolic link,
/// belongs to another user or is open to group or others is refused.
class InstanceLock {
public:
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    /// Takes the lock on the file (created 0600 when missing; a symbolic link
    /// there is refused); EWOULDBLOCK when another holds it, or the error.
    static std::expected<InstanceLock, int> acquire(const std::filesystem::path& file);

    /// Whether some other open file holds the lock (this process's own
    /// `InstanceLock` on the file counts too). A missing file: false.
    static bool isHeld(const std::filesystem::path& file);

    /// The message ports' folder (`messagePortFolder()`), created 0700 when
    /// missing; none when it is refused (a link, another user's, or open to
    /// other users).
    static std::optional<std::filesystem::path> runtimeFolder();

    /// The badge extension's lock: "finder-extension.lock" in the runtime
    /// folder. The extension holds it while it runs; the application reads
    /// "the extension runs" from it.
    static std::optional<std::filesystem::path> finderExtensionLockFile();

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    InstanceLock(std::filesystem::path file, int descriptor);

    std::filesystem::path file_;
    int descriptor_ = -1;
};

} // namespace korvana::platform
