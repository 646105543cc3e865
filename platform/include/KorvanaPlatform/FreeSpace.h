#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace korvana::platform {

/// The disk-space seam: how many bytes an ordinary user may still write on
/// the volume that holds a path. Every call reads the value afresh. The real
/// one asks the file system (`statvfs`); tests use `ManualFreeSpace` to set
/// the capacity exactly.
class FreeSpace {
public:
    using Result = std::expected<std::int64_t, std::error_code>;

    virtual ~FreeSpace();

    /// Bytes available to unprivileged users on the volume of `path`, or the
    /// error of the read.
    virtual Result availableCapacity(const std::filesystem::path& path) const = 0;

    /// The file system's own answer: blocks available to unprivileged users
    /// times the fragment size (capped at the largest 64-bit value).
    static std::shared_ptr<FreeSpace> system();
};

/// Free space that is whatever the test set last, for every path; or an error.
/// All members may be called from any thread.
class ManualFreeSpace final : public FreeSpace {
public:
    explicit ManualFreeSpace(std::int64_t capacity = 0)
        : capacity_(capacity)
    {
    }

    Result availableCapacity(const std::filesystem::path& path) const override;

    void setCapacity(std::int64_t capacity)
    {
        capacity_.store(capacity);
        failing_.store(false);
    }
    /// Every later read fails (with `EIO`) until a capacity is set again.
    void setFailing() { failing_.store(true); }

private:
    std::atomic<std::int64_t> capacity_;
    std::atomic<bool> failing_{false};
};

} // namespace korvana::platform
