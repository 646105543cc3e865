#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvana::common {

/// The push of the sync folder's path: {"path": the path}.
struct RootDirectory {
    std::string path;

    bool operator==(const RootDirectory&) const = default;

    /// Compact JSON; none when the path is not UTF-8.
    std::optional<std::string> encoded() const;
    /// Reads a push: an object whose "path" holds a text (other keys are
    /// ignored); none otherwise.
    static std::optional<RootDirectory> decode(std::span<const std::uint8_t> data);
};

} // namespace korvana::common
