#pragma once

#include <cstdint>
#include <string>

namespace korvana::emulator {

/// What the thumbnail endpoint makes of a stored file: a PNG, or why not.
struct ThumbnailImage {
    enum class Outcome { made, notAnImage, tooLarge };
    Outcome outcome = Outcome::notAnImage;
    std::string png;
};

/// Pictures with more pixels than this are refused before their pixels are
/// decoded: a small file can claim an enormous picture.
inline constexpr std::uint64_t kMaxThumbnailSourcePixels = 64ull * 1024 * 1024;
/// Nor is a thumbnail made larger than this (a narrow picture widened).
inline constexpr std::uint64_t kMaxThumbnailPixels = 16ull * 1024 * 1024;

/// The PNG or JPEG `content` scaled to `width` pixels wide, its height
/// following the picture's aspect (at least one row), nearest neighbour, as
/// an RGBA PNG. Anything else is `notAnImage`.
ThumbnailImage scaledThumbnail(const std::string& content, std::uint32_t width,
                               std::uint64_t maxSourcePixels = kMaxThumbnailSourcePixels);

} // namespace korvana::emulator
