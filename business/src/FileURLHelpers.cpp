/*
 * Reads a file's size, shortens a path against a base folder and turns unit counts into a
 * fraction.
 */
#include <KorvanaBusiness/FileURLHelpers.h>

#include <KorvanaSync/core/UrlHelpers.h>

namespace korvana::business {

common::Result<std::uint64_t, std::error_code> fileSize(const std::filesystem::path& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return std::unexpected(error);
    }
    return static_cast<std::uint64_t>(size);
}

// A path outside the base comes back exactly as given, not made absolute.
std::filesystem::path relativePath(const std::filesystem::path& path, const std::filesystem::path& base)
{
    // The engine's containment rule: whole components, never a text prefix.
    return sync::url_helpers::relative(std::filesystem::absolute(path), std::filesystem::absolute(base))
        .value_or(path);
}

float progressFraction(std::int64_t completedUnitCount, std::int64_t totalUnitCount) noexcept
{
    // Guards the division. The fraction is not capped: 3 of 2 units gives 1.5.
    if (totalUnitCount < 1) {
        return 0.0F;
    }
    return static_cast<float>(completedUnitCount) / static_cast<float>(totalUnitCount);
}

} // namespace korvana::business
