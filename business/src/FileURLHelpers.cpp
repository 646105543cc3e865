#include <KorvanaBusiness/FileURLHelpers.h>

#include <algorithm>
#include <vector>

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

std::filesystem::path relativePath(const std::filesystem::path& path, const std::filesystem::path& base)
{
    const auto absolutePath = std::filesystem::absolute(path).lexically_normal();
    const auto absoluteBase = std::filesystem::absolute(base).lexically_normal();
    // Components, ignoring the empty one a trailing "/" of a folder leaves.
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> parts;
        for (const auto& part : p) {
            if (!part.empty()) {
                parts.push_back(part);
            }
        }
        return parts;
    };
    const auto pathParts = components(absolutePath);
    const auto baseParts = components(absoluteBase);
    if (baseParts.size() > pathParts.size() ||
        !std::equal(baseParts.begin(), baseParts.end(), pathParts.begin())) {
        return path;
    }
    std::filesystem::path result;
    for (auto part = pathParts.begin() + static_cast<std::ptrdiff_t>(baseParts.size()); part != pathParts.end();
         ++part) {
        result /= *part;
    }
    return result;
}

float progressFraction(std::int64_t completedUnitCount, std::int64_t totalUnitCount) noexcept
{
    if (totalUnitCount < 1) {
        return 0.0F;
    }
    return static_cast<float>(completedUnitCount) / static_cast<float>(totalUnitCount);
}

} // namespace korvana::business
