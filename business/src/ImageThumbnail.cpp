#include "ImageThumbnail.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>

namespace korvana::business::image {

namespace {

// -------------------------------------------------------------------- PNG

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

/// Releases libpng's reading state however the decoding ends.
class PngImage {
public:
    PngImage()
    {
        image_.version = PNG_IMAGE_VERSION;
    }
    ~PngImage()
    {
        png_image_free(&image_);
    }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;

    png_image* get()
    {
        return &image_;
    }

private:
    png_image image_{};
};

Decoded decodePng(std::span<const std::uint8_t> data, std::uint64_t maxPixels)
{
    Decoded result;
    PngImage png;
    png_image* image = png.get();
    if (png_image_begin_read_from_memory(image, data.data(), data.size()) == 0) {
        return result;
    }
    // The header alone is read so far: nothing is inflated nor allocated for
    // the pixels before the size is known to be within the limit.
    if (std::uint64_t{image->width} * image->height > maxPixels) {
        result.outcome = DecodeOutcome::tooLarge;
        return result;
    }
    image->format = PNG_FORMAT_RGBA;
    // Deep pictures without colour-space information are taken as already
    // display-encoded, like every 8-bit one, rather than as linear light.
    image->flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    std::vector<std::uint8_t>& pixels = result.image.pixels;
    pixels.resize(std::uint64_t{image->width} * image->height * 4);
    if (png_image_finish_read(image, nullptr, pixels.data(), 0, nullptr) == 0) {
        pixels.clear();
        return result;
    }
    result.image.width = image->width;
    result.image.height = image->height;
    result.outcome = DecodeOutcome::decoded;
    return result;
}

// ------------------------------------------------------------------- JPEG

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

void jpegFail(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->escape, 1);
}

void jpegQuiet(j_common_ptr)
{
}

Decoded decodeJpeg(std::span<const std::uint8_t> data, std::uint64_t maxPixels)
{
    Decoded result;
    jpeg_decompress_struct info{};
    JpegErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpegFail;
    errors.base.output_message = jpegQuiet;
    // Everything that must survive the escape is made before it.
    std::vector<std::uint8_t>& pixels = result.image.pixels;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&info);
        pixels.clear();
        result.outcome = DecodeOutcome::notAnImage;
        return result;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return result;
    }
    if (info.image_width == 0 || info.image_height == 0 ||
        std::uint64_t{info.image_width} * info.image_height > maxPixels) {
        jpeg_destroy_decompress(&info);
        result.outcome = DecodeOutcome::tooLarge;
        return result;
    }
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    result.image.width = info.output_width;
    result.image.height = info.output_height;
    pixels.resize(std::uint64_t{info.output_width} * info.output_height * 4);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &pixels[std::uint64_t{info.output_scanline} * info.output_width * 4];
        if (jpeg_read_scanlines(&info, &row, 1) != 1) {
            break;
        }
    }
    const bool complete = info.output_scanline == info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (complete) {
        result.outcome = DecodeOutcome::decoded;
    } else {
        pixels.clear();
    }
    return result;
}

/// The height that keeps the aspect ratio at `width`, at least 1.
double proportionalHeight(const RgbaImage& image, std::uint32_t width)
{
    return std::max(1.0, std::round(static_cast<double>(image.height) * width / image.width));
}

// ------------------------------------------------------------------- TIFF

void putLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

Decoded decode(std::span<const std::uint8_t> data, std::uint64_t maxPixels)
{
    if (data.size() >= pngSignature.size() && std::equal(pngSignature.begin(), pngSignature.end(), data.begin())) {
        return decodePng(data, maxPixels);
    }
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        return decodeJpeg(data, maxPixels);
    }
    return {};
}

RgbaImage scaleToWidth(const RgbaImage& image, std::uint32_t width)
{
    RgbaImage out;
    if (image.width == 0 || image.height == 0 || width == 0) {
        return out;
    }
    out.width = width;
    out.height = static_cast<std::uint32_t>(proportionalHeight(image, width));
    out.pixels.resize(std::uint64_t{out.width} * out.height * 4);
    // The source pixels [first, last) that one target pixel covers.
    const auto span = [](std::uint64_t target, std::uint64_t targetSize, std::uint64_t sourceSize) {
        std::uint64_t first = target * sourceSize / targetSize;
        std::uint64_t last = (target + 1) * sourceSize / targetSize;
        first = std::min(first, sourceSize - 1);
        last = std::clamp(last, first + 1, sourceSize);
        return std::pair{first, last};
    };
    for (std::uint64_t y = 0; y < out.height; ++y) {
        const auto [top, bottom] = span(y, out.height, image.height);
        for (std::uint64_t x = 0; x < out.width; ++x) {
            const auto [left, right] = span(x, out.width, image.width);
            std::array<std::uint64_t, 4> sum{};
            for (std::uint64_t sy = top; sy < bottom; ++sy) {
                const std::uint8_t* source = &image.pixels[(sy * image.width + left) * 4];
                for (std::uint64_t sx = left; sx < right; ++sx, source += 4) {
                    for (int c = 0; c < 4; ++c) {
                        sum[c] += source[c];
                    }
                }
            }
            const std::uint64_t count = (bottom - top) * (right - left);
            std::uint8_t* target = &out.pixels[(y * out.width + x) * 4];
            for (int c = 0; c < 4; ++c) {
                target[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> encodeTIFF(const RgbaImage& image)
{
    const auto pixelBytes = static_cast<std::uint32_t>(image.pixels.size());
    std::vector<std::uint8_t> out;
    out.reserve(pixelBytes + 200);
    out.insert(out.end(), {'I', 'I', 42, 0});
    // Header, then the pixels, then the bits-per-sample list, then the
    // directory; every offset stays even.
    const std::uint32_t pixelOffset = 8;
    const std::uint32_t bitsOffset = pixelOffset + pixelBytes + (pixelBytes % 2);
    const std::uint32_t directoryOffset = bitsOffset + 8;
    putLittleEndian(out, directoryOffset, 4);
    out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    if (pixelBytes % 2 != 0) {
        out.push_back(0);
    }
    for (int i = 0; i < 4; ++i) {
        putLittleEndian(out, 8, 2);
    }
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type; // 3 = SHORT, 4 = LONG
        std::uint32_t count;
        std::uint32_t value;
    };
    const std::array<Entry, 11> entries = {{
        {256, 4, 1, image.width},
        {257, 4, 1, image.height},
        {258, 3, 4, bitsOffset},
        {259, 3, 1, 1},          // no compression
        {262, 3, 1, 2},          // RGB
        {273, 4, 1, pixelOffset},
        {277, 3, 1, 4},          // samples per pixel
        {278, 4, 1, image.height},
        {279, 4, 1, pixelBytes},
        {284, 3, 1, 1},          // interleaved samples
        {338, 3, 1, 2},          // the fourth sample is unassociated alpha
    }};
    putLittleEndian(out, entries.size(), 2);
    for (const auto& entry : entries) {
        putLittleEndian(out, entry.tag, 2);
        putLittleEndian(out, entry.type, 2);
        putLittleEndian(out, entry.count, 4);
        // A single SHORT sits in the low bytes of the value field.
        putLittleEndian(out, entry.value, 4);
    }
    putLittleEndian(out, 0, 4); // no further directory
    return out;
}

std::optional<std::vector<std::uint8_t>> makeThumbnail(std::span<const std::uint8_t> data, std::uint32_t width,
                                                       std::uint64_t maxPixels)
{
    const auto decoded = decode(data, maxPixels);
    if (decoded.outcome != DecodeOutcome::decoded || decoded.image.width == 0) {
        return std::nullopt;
    }
    // A very narrow picture grows enormously when widened: the thumbnail
    // keeps to the same limit.
    if (proportionalHeight(decoded.image, width) * width > static_cast<double>(maxPixels)) {
        return std::nullopt;
    }
    const auto scaled = scaleToWidth(decoded.image, width);
    if (scaled.pixels.empty() || scaled.pixels.size() > std::numeric_limits<std::uint32_t>::max() - 256) {
        return std::nullopt;
    }
    return encodeTIFF(scaled);
}

} // namespace korvana::business::image
