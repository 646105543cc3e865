#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvana::business::image {

/// Eight bits per sample, red, green, blue and alpha, rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

/// No picture is decoded or made beyond this many pixels: a small file from
/// a shared folder can claim an enormous picture (a decompression bomb).
inline constexpr std::uint64_t maximumPixelCount = 50'000'000;

enum class DecodeOutcome {
    decoded,
    /// Not a PNG or JPEG picture, or one this decoder cannot read.
    notAnImage,
    /// A picture larger than the pixel limit; nothing was decoded.
    tooLarge,
};

struct Decoded {
    DecodeOutcome outcome = DecodeOutcome::notAnImage;
    RgbaImage image;
};

/// Decodes PNG (non-interlaced, every colour type and depth) and JPEG data.
Decoded decode(std::span<const std::uint8_t> data, std::uint64_t maxPixels = maximumPixelCount);

/// The picture scaled to `width`, the height following in proportion
/// (rounded, at least 1): averaged over the covered pixels when shrinking,
/// the nearest pixel when growing.
RgbaImage scaleToWidth(const RgbaImage& image, std::uint32_t width);

/// An uncompressed little-endian TIFF of the picture (RGB with unassociated
/// alpha, one strip).
std::vector<std::uint8_t> encodeTIFF(const RgbaImage& image);

/// The thumbnail of `data` at `width` as TIFF; none when the data is no
/// picture this decoder reads, or the picture or its thumbnail would pass the
/// pixel limit (the caller then keeps the data as it is).
std::optional<std::vector<std::uint8_t>> makeThumbnail(std::span<const std::uint8_t> data, std::uint32_t width,
                                                       std::uint64_t maxPixels = maximumPixelCount);

} // namespace korvana::business::image
