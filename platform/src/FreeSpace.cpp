/*
 * Answers how many bytes can still be written under a path, as a signed 64-bit count or an error
 * code. One source asks the file system through statvfs, the other returns a stored value or a
 * forced I/O error through the same interface.
 */
#include "KorvanaPlatform/FreeSpace.h"

#include <cerrno>
#include <limits>

#include <sys/statvfs.h>

namespace korvana::platform {

FreeSpace::~FreeSpace() = default;

namespace {

class SystemFreeSpace final : public FreeSpace {
public:
    Result availableCapacity(const std::filesystem::path& path) const override
    {
        struct statvfs stats {};
        if (::statvfs(path.c_str(), &stats) != 0) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
        const auto blocks = static_cast<unsigned long long>(stats.f_bavail);
        const auto blockSize = static_cast<unsigned long long>(stats.f_frsize);
        // Dividing first keeps the check itself from overflowing: with 4096-byte blocks, anything
        // above 2^51 - 1 blocks is reported as the largest signed 64-bit value.
        if (blockSize != 0 && blocks > largest / blockSize) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::int64_t>(blocks * blockSize);
    }
};

} // namespace

std::shared_ptr<FreeSpace> FreeSpace::system()
{
    static const std::shared_ptr<FreeSpace> instance = std::make_shared<SystemFreeSpace>();
    return instance;
}

FreeSpace::Result ManualFreeSpace::availableCapacity(const std::filesystem::path&) const
{
    if (failing_.load()) {
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return capacity_.load();
}

} // namespace korvana::platform
