/*
 * Builds small images in memory and reads back a few fields of a TIFF, so that tests need no image
 * files. PNG data passes through two stages: encodePng filters the rows, then encodePngStream
 * compresses them and wraps them in chunks. Tests can also call the second stage directly with
 * image data of their own. The TIFF reader checks bounds and gives nothing when a field it needs
 * lies outside the data.
 */
#pragma once

// Real PNG, JPEG and TIFF bytes for the thumbnail tests: PNG written here
// with zlib (every row filter in turn), JPEG through libjpeg, and the few
// TIFF fields the thumbnails carry read back.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace korvana::business::testing {

using Bytes = std::vector<std::uint8_t>;

inline void appendBigEndian32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// `type` must have at least four characters, as exactly four are copied.
inline void appendPngChunk(Bytes& out, const char* type, const Bytes& body)
{
    appendBigEndian32(out, static_cast<std::uint32_t>(body.size()));
    // The checksum covers the type and the body but not the length, so it starts after the length
    // field.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    appendBigEndian32(out, static_cast<std::uint32_t>(crc));
}

struct PngSample {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 8;
    int colorType = 6;
    /// Packed sample bytes of each row, without the filter byte.
    std::vector<Bytes> rows;
    Bytes palette; // PLTE body
    Bytes transparency; // tRNS body
    // Only written to the header; the rows are not rearranged to suit it.
    int interlace = 0;
    /// When set, every row carries this filter type, its bytes unfiltered.
    int forcedFilter = -1;
};

// Declared ahead because encodePng calls it. It ignores `sample.rows` and takes the image data
// from `raw` alone.
inline Bytes encodePngStream(const PngSample& sample, const Bytes& raw);

/// A PNG of the rows; row y is filtered with filter type y % 5.
inline Bytes encodePng(const PngSample& sample)
{
    const int channels = sample.colorType == 2 ? 3 : sample.colorType == 4 ? 2 : sample.colorType == 6 ? 4 : 1;
    // The distance in bytes to the matching byte of the pixel on the left. RGB at 16 bits gives 3
    // * 16 / 8 = 6; one channel at 1 bit gives 0, which is raised to 1 as PNG filtering requires.
    const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(channels * sample.bitDepth / 8));
    Bytes raw;
    for (std::size_t y = 0; y < sample.rows.size(); ++y) {
        const Bytes& line = sample.rows[y];
        const Bytes* previous = y > 0 ? &sample.rows[y - 1] : nullptr;
        const auto filter = static_cast<std::uint8_t>(sample.forcedFilter >= 0 ? sample.forcedFilter : y % 5);
        raw.push_back(filter);
        for (std::size_t x = 0; x < line.size(); ++x) {
            const int left = x >= step ? line[x - step] : 0;
            // Indexes the row above with this row's position, so a row must not be longer than the
            // one before it. Missing neighbours count as 0.
            const int up = previous ? (*previous)[x] : 0;
            const int upLeft = previous && x >= step ? (*previous)[x - step] : 0;
            int predictor = 0;
            switch (filter) {
            case 1:
                predictor = left;
                break;
            case 2:
                predictor = up;
                break;
            case 3:
                predictor = (left + up) / 2;
                break;
            case 4: {
                // The Paeth predictor takes the neighbour closest to left + up - upLeft, with ties
                // going to left, then up. For left 10, up 20 and upLeft 15, p is 15 and the
                // distances are 5, 5 and 0, so upLeft is chosen.
                const int p = left + up - upLeft;
                const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
                predictor = pa <= pb && pa <= pc ? left : (pb <= pc ? up : upLeft);
                break;
            }
            default:
                break;
            }
            // With a forced filter the bytes go out as given while the row still names that
            // filter, so the caller's rows act as already filtered data.
            if (sample.forcedFilter >= 0) {
                predictor = 0;
            }
            // The cast wraps modulo 256, as PNG filters expect: 3 - 5 is stored as 254, and a
            // decoder adding 5 gets 3 again.
            raw.push_back(static_cast<std::uint8_t>(line[x] - predictor));
        }
    }
    return encodePngStream(sample, raw);
}

/// A PNG of the sample's header around `raw`, the already filtered image data.
inline Bytes encodePngStream(const PngSample& sample, const Bytes& raw)
{
    // Starts as the worst-case capacity; compress replaces it with the length actually used, and
    // the buffer is then cut to that.
    uLongf compressedSize = compressBound(static_cast<uLong>(raw.size()));
    Bytes compressed(compressedSize);
    compress(compressed.data(), &compressedSize, raw.data(), static_cast<uLong>(raw.size()));
    compressed.resize(compressedSize);

    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    appendBigEndian32(header, sample.width);
    appendBigEndian32(header, sample.height);
    header.insert(header.end(), {static_cast<std::uint8_t>(sample.bitDepth), static_cast<std::uint8_t>(sample.colorType),
                                 0, 0, static_cast<std::uint8_t>(sample.interlace)});
    appendPngChunk(out, "IHDR", header);
    // The order matters: a PNG's palette must come before its transparency, and both before the
    // image data.
    if (!sample.palette.empty()) {
        appendPngChunk(out, "PLTE", sample.palette);
    }
    if (!sample.transparency.empty()) {
        appendPngChunk(out, "tRNS", sample.transparency);
    }
    appendPngChunk(out, "IDAT", compressed);
    appendPngChunk(out, "IEND", {});
    return out;
}

/// An RGBA PNG, every pixel `rgba`.
inline Bytes solidPng(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba)
{
    // The initializer stops before forcedFilter, which keeps its -1, so the rows go through the
    // filters in turn.
    PngSample sample{width, height, 8, 6, {}, {}, {}, 0};
    Bytes row;
    for (std::uint32_t x = 0; x < width; ++x) {
        row.insert(row.end(), rgba.begin(), rgba.end());
    }
    sample.rows.assign(height, row);
    return encodePng(sample);
}

/// A baseline JPEG, every pixel `rgb`.
inline Bytes solidJpeg(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> rgb)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The error handler must be in place before the compressor is created, because creation can
    // already report errors.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that has to be set first; the quality
    // setting then adjusts those defaults.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    Bytes row;
    for (std::uint32_t x = 0; x < width; ++x) {
        row.insert(row.end(), rgb.begin(), rgb.end());
    }
    while (info.next_scanline < info.image_height) {
        // One row buffer serves for the whole image, since the rows are identical.
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // libjpeg allocated this buffer with malloc and leaves it to the caller, so it is copied out
    // and then freed.
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

/// The size a TIFF's first directory gives (tags 256 and 257) and its first
/// pixel's samples, when the bytes are a little-endian TIFF.
struct TiffSummary {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<std::uint8_t, 4> firstPixel{};
};

inline std::optional<TiffSummary> readTiff(const Bytes& data)
{
    // Reads a little-endian number of up to four bytes, or nothing if it would run past the end.
    // Going from the last byte down puts the first one lowest: 2A 00 gives 42.
    const auto read = [&data](std::size_t at, int bytes) -> std::optional<std::uint32_t> {
        if (at + static_cast<std::size_t>(bytes) > data.size()) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            value = (value << 8) | data[at + static_cast<std::size_t>(i)];
        }
        return value;
    };
    // A failed read also counts as a mismatch, since an empty optional never equals 42.
    if (data.size() < 8 || data[0] != 'I' || data[1] != 'I' || read(2, 2) != 42u) {
        return std::nullopt;
    }
    const auto directory = read(4, 4);
    const auto count = directory ? read(*directory, 2) : std::nullopt;
    if (!count) {
        return std::nullopt;
    }
    TiffSummary summary;
    std::optional<std::uint32_t> strip;
    for (std::uint32_t i = 0; i < *count; ++i) {
        // Entries of 12 bytes follow a 2-byte count, so with the directory at 8 the second entry
        // starts at 8 + 2 + 12 = 22. The value sits 8 bytes into the entry and is read as four
        // bytes whatever type the entry declares.
        const std::size_t entry = *directory + 2 + 12 * i;
        const auto tag = read(entry, 2);
        const auto value = read(entry + 8, 4);
        if (!tag || !value) {
            return std::nullopt;
        }
        if (*tag == 256) {
            summary.width = *value;
        } else if (*tag == 257) {
            summary.height = *value;
        } else if (*tag == 273) {
            // The value is used directly as the offset of the pixel data, which fits an image
            // stored as a single strip.
            strip = *value;
        }
    }
    // Without pixel data there is no summary, whereas a missing width or height tag just leaves a
    // 0.
    if (!strip || *strip + 4 > data.size()) {
        return std::nullopt;
    }
    std::memcpy(summary.firstPixel.data(), &data[*strip], 4);
    return summary;
}

} // namespace korvana::business::testing
