#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvana::business {

/// The sizes a thumbnail is asked in. The raw value goes into the thumbnail
/// cache keys, the width into the request; the two do not follow the same
/// order (`medium` is 2, `preview` is 1).
enum class ThumbnailSize { defaultSize, medium, preview };

/// Every size, in declaration order.
inline constexpr std::array<ThumbnailSize, 3> allThumbnailSizes = {ThumbnailSize::defaultSize, ThumbnailSize::medium,
                                                                    ThumbnailSize::preview};
/// 0, 2 or 1.
std::int64_t thumbnailSizeRawValue(ThumbnailSize size) noexcept;
/// None for any raw value but 0, 1 and 2.
std::optional<ThumbnailSize> thumbnailSizeFromRawValue(std::int64_t rawValue) noexcept;
/// The width in pixels asked of the server: 100, 600 or 1280.
int thumbnailWidth(ThumbnailSize size) noexcept;

/// The case name: "default", "medium" or "preview".
std::string_view thumbnailSizeName(ThumbnailSize size) noexcept;

/// How a thumbnail fills its size: cropped to cover it, or scaled to fit
/// inside it.
enum class ThumbnailMode { cover, contain };

inline constexpr std::array<ThumbnailMode, 2> allThumbnailModes = {ThumbnailMode::cover, ThumbnailMode::contain};
/// "cover" or "contain".
std::string_view thumbnailModeRawValue(ThumbnailMode mode) noexcept;
/// None for any other text.
std::optional<ThumbnailMode> thumbnailModeFromRawValue(std::string_view rawValue) noexcept;

/// The modes the business layer asks thumbnails in.
namespace APIThumbnail {
    /// Sent to the server, and the mode server thumbnails are cached under.
    inline constexpr ThumbnailMode defaultMode = ThumbnailMode::cover;
    /// The mode under which thumbnails of client-side encrypted files, made
    /// on the client, are cached and looked up.
    inline constexpr ThumbnailMode modeForEncrypted = ThumbnailMode::contain;
} // namespace APIThumbnail

} // namespace korvana::business
