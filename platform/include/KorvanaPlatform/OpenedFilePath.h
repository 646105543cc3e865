#pragma once

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::platform {

/// A path that names a file this process holds open by its descriptor
/// ("/proc/self/fd/N") rather than by its place in a folder: a file handed
/// to a layer that takes paths is then reached without walking any folder,
/// so a folder swapped for a symbolic link meanwhile cannot redirect it.
inline std::filesystem::path openedFilePath(int descriptor)
{
    return std::filesystem::path("/proc/self/fd/" + std::to_string(descriptor));
}

/// The descriptor an `openedFilePath` names, or none for any other path.
inline std::optional<int> openedFileDescriptor(const std::filesystem::path& path)
{
    constexpr std::string_view prefix = "/proc/self/fd/";
    const std::string& text = path.native();
    if (!text.starts_with(prefix) || text.size() == prefix.size()) {
        return std::nullopt;
    }
    int descriptor = -1;
    const char* first = text.data() + prefix.size();
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, descriptor);
    if (error != std::errc() || end != last || descriptor < 0) {
        return std::nullopt;
    }
    return descriptor;
}

} // namespace korvana::platform
