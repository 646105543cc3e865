/*
 * Turns a stored PNG or JPEG into a smaller or larger PNG of a given width. `scaledThumbnail`
 * picks a reader by the first bytes of the content, and either reader delivers the same RGBA
 * buffer, so scaling and writing do not depend on the source format. Both readers check the size
 * the header claims before they allocate pixels. The result's `png` is filled only when the
 * outcome is `made`.
 */
#include "ThumbnailImage.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>

namespace korvana::emulator {
namespace {

// Decoded pixels, four bytes each, rows from top to bottom without gaps: pixel (x, y) starts at (y
// * width + x) * 4.
struct RgbaPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> bytes;
};

using Outcome = ThumbnailImage::Outcome;

Outcome readPng(const std::string& content, std::uint64_t maxPixels, RgbaPixels& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, content.data(), content.size()) == 0) return Outcome::notAnImage;
    // Only the header is read: the size is checked before any pixel is.
    if (std::uint64_t{image.width} * image.height > maxPixels) {
        // A finished read releases libpng's state by itself; a read given up here has to do it.
        png_image_free(&image);
        return Outcome::tooLarge;
    }
    // Set after the header was read, this asks libpng to convert whatever the file holds (palette,
    // grey, 16 bits) to 8-bit RGBA.
    image.format = PNG_FORMAT_RGBA;
    out.bytes.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.bytes.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return Outcome::notAnImage;
    }
    out.width = image.width;
    out.height = image.height;
    return Outcome::made;
}

// libjpeg hands its callbacks a pointer to `manager`. It must stay the first member, because
// `jpegEscape` casts that pointer back to the whole struct to find the jump target.
struct JpegEscape {
    jpeg_error_mgr manager;
    std::jmp_buf target;
};

// An error_exit must not return, and libjpeg's own ends the process; this one jumps back into
// `readJpeg`.
void jpegEscape(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegEscape*>(info->err)->target, 1); }
void jpegSilence(j_common_ptr) {}

Outcome readJpeg(const std::string& content, std::uint64_t maxPixels, RgbaPixels& out) {
    jpeg_decompress_struct info{};
    JpegEscape escape{};
    info.err = jpeg_std_error(&escape.manager);
    escape.manager.error_exit = jpegEscape;
    escape.manager.output_message = jpegSilence;
    // `out` lives in the caller's frame: nothing here needs unwinding.
    if (setjmp(escape.target) != 0) {
        jpeg_destroy_decompress(&info);
        return Outcome::notAnImage;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(content.data()),
                 static_cast<unsigned long>(content.size()));
    Outcome outcome = Outcome::notAnImage;
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        if (info.image_width == 0 || std::uint64_t{info.image_width} * info.image_height > maxPixels) {
            outcome = info.image_width == 0 ? Outcome::notAnImage : Outcome::tooLarge;
        } else {
            // Four bytes per pixel with an opaque alpha, the layout `readPng` gives. This colour
            // space is an extension of libjpeg-turbo.
            info.out_color_space = JCS_EXT_RGBA;
            jpeg_start_decompress(&info);
            out.width = info.output_width;
            out.height = info.output_height;
            out.bytes.resize(std::uint64_t{out.width} * out.height * 4);
            // One row per call; the library advances output_scanline, which also picks the next
            // row's place in the buffer.
            while (info.output_scanline < info.output_height) {
                JSAMPROW row = out.bytes.data() + std::uint64_t{info.output_scanline} * out.width * 4;
                if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
            }
            if (info.output_scanline == info.output_height) outcome = Outcome::made;
            jpeg_finish_decompress(&info);
        }
    }
    jpeg_destroy_decompress(&info);
    return outcome;
}

} // namespace

ThumbnailImage scaledThumbnail(const std::string& content, std::uint32_t width, std::uint64_t maxSourcePixels) {
    ThumbnailImage result;
    if (width == 0) return result;
    RgbaPixels source;
    static const char pngMagic[] = "\x89PNG\r\n\x1a\n";
    // The size is tested first, so that the comparison stays inside the content. Content that
    // matches neither signature keeps the initial `notAnImage`.
    if (content.size() >= 8 && std::memcmp(content.data(), pngMagic, 8) == 0) {
        result.outcome = readPng(content, maxSourcePixels, source);
    } else if (content.size() >= 3 && static_cast<unsigned char>(content[0]) == 0xff &&
               static_cast<unsigned char>(content[1]) == 0xd8 && static_cast<unsigned char>(content[2]) == 0xff) {
        result.outcome = readJpeg(content, maxSourcePixels, source);
    }
    if (result.outcome != Outcome::made) return result;
    // Adding half the source width rounds to the nearest row: 300 x 200 at width 100 gives (20000
    // + 150) / 300 = 67. A 1000 x 1 picture would come to 0 rows and gets 1.
    const std::uint64_t height =
        std::max<std::uint64_t>(1, (std::uint64_t{source.height} * width + source.width / 2) / source.width);
    // A small source can still ask for a huge result: 1 x 1000 at width 1000 would be 1000000
    // rows.
    if (height * width > kMaxThumbnailPixels) {
        result.outcome = Outcome::tooLarge;
        return result;
    }
    std::vector<unsigned char> scaled(height * width * 4);
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint64_t fromY = std::min<std::uint64_t>(source.height - 1, y * source.height / height);
        for (std::uint64_t x = 0; x < width; ++x) {
            // Each target pixel copies one source pixel, with no blending: from 300 to 100
            // columns, x = 50 reads column 150.
            const std::uint64_t fromX = std::min<std::uint64_t>(source.width - 1, x * source.width / width);
            std::memcpy(&scaled[(y * width + x) * 4], &source.bytes[(fromY * source.width + fromX) * 4], 4);
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first pass only finds out how many bytes the PNG takes, so that the string can be sized
    // for the second, which writes them.
    if (png_image_write_get_memory_size(image, size, 0, scaled.data(), 0, nullptr) == 0) {
        result.outcome = Outcome::notAnImage;
        return result;
    }
    result.png.resize(size);
    if (png_image_write_to_memory(&image, result.png.data(), &size, 0, scaled.data(), 0, nullptr) == 0) {
        result.png.clear();
        result.outcome = Outcome::notAnImage;
        return result;
    }
    result.png.resize(size);
    return result;
}

} // namespace korvana::emulator
