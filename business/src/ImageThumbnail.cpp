/*
 * Makes a small uncompressed TIFF out of PNG or JPEG bytes. makeThumbnail() runs the whole path:
 * decode() picks a decoder by the leading bytes, both decoders produce 8-bit RGBA pixels,
 * scaleToWidth() averages them down and encodeTIFF() writes the result. The pixel limit is tested
 * against the size in the picture's header before its pixel memory is allocated, and again for the
 * scaled size. Input that cannot be used ends in a Decoded without the decoded outcome, which
 * makeThumbnail() turns into none.
 */
#include "ImageThumbnail.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>

namespace korvana::business::image {

namespace {

// -------------------------------------------------------------------- PNG

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The bytes 00 00 01 2C give 300. Each byte is widened to 32 unsigned bits first, since shifting a
// promoted int by 24 could reach its sign bit.
std::uint32_t readBigEndian32(const std::uint8_t* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// The IHDR values the later steps need. Once stored in decodePng(), the size is nonzero and within
// the pixel limit, depth and colour type fit together, and interlace is 0.
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int interlace = 0;
};

// Samples per pixel. The 0 for unknown types is not reached from decodePng(), where
// validPngDepth() has refused them already.
int pngChannels(int colorType)
{
    switch (colorType) {
    case 0:
        return 1; // grey
    case 2:
        return 3; // RGB
    case 3:
        return 1; // palette index
    case 4:
        return 2; // grey, alpha
    case 6:
        return 4; // RGBA
    default:
        return 0;
    }
}

// Also serves as the test for known colour types, since any other type gives false at every depth.
bool validPngDepth(int colorType, int depth)
{
    switch (colorType) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

// Picks the neighbour closest to left + up - upLeft. For 10, 20 and 15 the estimate is 15, the
// distances are 5, 5 and 0, and upLeft wins. Ties go to left, then up; the order is part of the
// PNG format, and another one would restore wrong bytes.
std::uint8_t paeth(std::uint8_t left, std::uint8_t up, std::uint8_t upLeft)
{
    const int p = int{left} + int{up} - int{upLeft};
    const int pa = std::abs(p - int{left});
    const int pb = std::abs(p - int{up});
    const int pc = std::abs(p - int{upLeft});
    if (pa <= pb && pa <= pc) {
        return left;
    }
    return pb <= pc ? up : upLeft;
}

/// Inflates the concatenated IDAT data into exactly `expected` bytes; false
/// when the stream is broken or holds fewer bytes.
bool inflateExactly(const std::vector<std::uint8_t>& compressed, std::vector<std::uint8_t>& out, std::size_t expected)
{
    // The buffer has its final size from the start and inflate is never given more room than that,
    // so the output cannot outgrow what the header announced.
    out.assign(expected, 0);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    // zlib's field is not const unless configured so, but inflate does not write to its input.
    stream.next_in = const_cast<Bytef*>(compressed.data());
    std::size_t inputLeft = compressed.size();
    stream.next_out = out.data();
    std::size_t outputLeft = expected;
    int status = Z_OK;
    // zlib counts in 32-bit units; feed and drain in bounded steps.
    constexpr std::size_t step = 1u << 30;
    while (status == Z_OK && outputLeft > 0) {
        const auto in = static_cast<uInt>(std::min(inputLeft, step));
        const auto room = static_cast<uInt>(std::min(outputLeft, step));
        stream.avail_in = in;
        stream.avail_out = room;
        status = inflate(&stream, Z_NO_FLUSH);
        // inflate lowers avail_in and avail_out by what it used, so the difference is the amount
        // consumed or produced in this round.
        inputLeft -= in - stream.avail_in;
        outputLeft -= room - stream.avail_out;
        // Z_BUF_ERROR is not fatal in zlib; it is worth another round only while there is both
        // input to feed and room to fill.
        if (status == Z_BUF_ERROR && inputLeft > 0 && outputLeft > 0) {
            status = Z_OK;
        }
        if (status == Z_OK && stream.avail_in == in && stream.avail_out == room) {
            break; // no progress
        }
    }
    inflateEnd(&stream);
    // A full buffer decides, so the end of the stream need not have been seen. A stream that runs
    // dry early leaves outputLeft above 0, and a data error fails through its status.
    return outputLeft == 0 && (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR);
}

Decoded decodePng(std::span<const std::uint8_t> data, std::uint64_t maxPixels)
{
    Decoded result;
    std::size_t position = pngSignature.size();
    std::optional<PngHeader> header;
    std::vector<std::array<std::uint8_t, 4>> palette;
    std::vector<std::uint8_t> compressed;
    bool ended = false;
    // 12 bytes is the smallest chunk: length, type and checksum, 4 each. The subtraction cannot
    // wrap, because decode() has matched the 8 signature bytes and the length test below keeps
    // position within the data.
    while (!ended && data.size() - position >= 12) {
        const std::uint32_t length = readBigEndian32(&data[position]);
        const std::uint8_t* type = &data[position + 4];
        // Compared with what is left instead of adding length to position, so a huge length cannot
        // overflow the sum. After this test the whole body can be read.
        if (length > data.size() - position - 12) {
            return result;
        }
        const std::uint8_t* body = &data[position + 8];
        if (std::memcmp(type, "IHDR", 4) == 0) {
            // The body is exactly 13 bytes, offsets 0 to 12 below; a second IHDR is refused, as it
            // would change the size after the checks.
            if (length != 13 || header) {
                return result;
            }
            PngHeader read;
            read.width = readBigEndian32(body);
            read.height = readBigEndian32(body + 4);
            read.bitDepth = body[8];
            read.colorType = body[9];
            read.interlace = body[12];
            // Bytes 10 and 11 are the compression and filter methods, for which PNG defines only
            // 0. Interlaced pictures are refused too, since the rows below are read in plain
            // order.
            if (read.width == 0 || read.height == 0 || read.width > (1u << 31) || read.height > (1u << 31) ||
                !validPngDepth(read.colorType, read.bitDepth) || body[10] != 0 || body[11] != 0 ||
                read.interlace != 0) {
                return result;
            }
            // Multiplied in 64 bits, as two 32-bit sizes can overflow 32. Stopping here means no
            // pixel buffer is made for an oversized picture.
            if (std::uint64_t{read.width} * read.height > maxPixels) {
                result.outcome = DecodeOutcome::tooLarge;
                return result;
            }
            header = read;
        } else if (!header) {
            return result; // IHDR must come first
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            if (length % 3 != 0 || length / 3 > 256) {
                return result;
            }
            palette.clear();
            for (std::uint32_t i = 0; i < length; i += 3) {
                // Opaque until a tRNS chunk says otherwise.
                palette.push_back({body[i], body[i + 1], body[i + 2], 255});
            }
        } else if (std::memcmp(type, "tRNS", 4) == 0 && header->colorType == 3) {
            // May list fewer entries than the palette; the rest stay opaque. It works only after
            // PLTE, because before it the palette is empty and the loop does nothing.
            for (std::uint32_t i = 0; i < length && i < palette.size(); ++i) {
                palette[i][3] = body[i];
            }
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The IDAT chunks are pieces of one zlib stream, cut at arbitrary points, so they are
            // joined before inflating.
            compressed.insert(compressed.end(), body, body + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        }
        // Also steps over chunk types not handled above.
        position += 12 + std::size_t{length};
    }
    // IEND is not required: a file cut off after its pixel data can still be decoded.
    if (!header || compressed.empty() || (header->colorType == 3 && palette.empty())) {
        return result;
    }
    const int channels = pngChannels(header->colorType);
    const std::uint64_t bitsPerPixel = static_cast<std::uint64_t>(channels) * header->bitDepth;
    // Rows are padded to whole bytes: 10 pixels at 1 bit take (10 + 7) / 8 = 2 bytes.
    const std::uint64_t rowBytes = (std::uint64_t{header->width} * bitsPerPixel + 7) / 8;
    // The filters work on bytes and look back one whole pixel: 8 bytes for 16-bit RGBA, but at
    // least 1 when several pixels share a byte.
    const std::size_t filterStep = std::max<std::size_t>(1, bitsPerPixel / 8);
    // Each row has one filter byte in front, so 10 rows of 2 bytes need 30.
    const std::uint64_t rawSize = std::uint64_t{header->height} * (rowBytes + 1);
    std::vector<std::uint8_t> raw;
    if (!inflateExactly(compressed, raw, static_cast<std::size_t>(rawSize))) {
        return result;
    }
    // Frees the compressed bytes before the RGBA buffer is allocated.
    compressed = {};

    // Undo the per-row filters in place.
    for (std::uint64_t y = 0; y < header->height; ++y) {
        std::uint8_t* row = &raw[y * (rowBytes + 1)];
        const std::uint8_t filter = row[0];
        std::uint8_t* line = row + 1;
        const std::uint8_t* previous = y > 0 ? line - (rowBytes + 1) : nullptr;
        // Runs left to right and top to bottom, because left, up and upLeft must already be
        // restored bytes. Sums wrap at 256 as the format asks: 250 + 10 gives 4.
        for (std::uint64_t x = 0; x < rowBytes; ++x) {
            const std::uint8_t left = x >= filterStep ? line[x - filterStep] : 0;
            const std::uint8_t up = previous ? previous[x] : 0;
            const std::uint8_t upLeft = previous && x >= filterStep ? previous[x - filterStep] : 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                line[x] = static_cast<std::uint8_t>(line[x] + left);
                break;
            case 2:
                line[x] = static_cast<std::uint8_t>(line[x] + up);
                break;
            case 3:
                line[x] = static_cast<std::uint8_t>(line[x] + ((int{left} + int{up}) / 2));
                break;
            case 4:
                line[x] = static_cast<std::uint8_t>(line[x] + paeth(left, up, upLeft));
                break;
            default:
                return result;
            }
        }
    }

    RgbaImage& image = result.image;
    image.width = header->width;
    image.height = header->height;
    image.pixels.resize(std::uint64_t{image.width} * image.height * 4);
    const int depth = header->bitDepth;
    // 16-bit samples arrive here cut to their high byte, so their maximum is 255 like that of 8
    // bits; at 2 bits it is 3.
    const int maxSample = (1 << std::min(depth, 8)) - 1;
    // Sample `index` of a row at this depth, as 8 bits (16-bit samples keep
    // their high byte; lower depths are unpacked, grey scaled up).
    const auto sample = [depth](const std::uint8_t* line, std::uint64_t index) -> int {
        switch (depth) {
        case 16:
            return line[index * 2];
        case 8:
            return line[index];
        default: {
            const std::uint64_t bit = index * static_cast<std::uint64_t>(depth);
            // The leftmost pixel sits in the highest bits. At depth 2, index 5 starts at bit 10:
            // byte 1, shift 8 - 2 - 2 = 4.
            const int shift = 8 - depth - static_cast<int>(bit % 8);
            return (line[bit / 8] >> shift) & ((1 << depth) - 1);
        }
        }
    };
    for (std::uint64_t y = 0; y < image.height; ++y) {
        const std::uint8_t* line = &raw[y * (rowBytes + 1) + 1];
        std::uint8_t* out = &image.pixels[y * image.width * 4];
        for (std::uint64_t x = 0; x < image.width; ++x, out += 4) {
            const std::uint64_t first = x * static_cast<std::uint64_t>(channels);
            switch (header->colorType) {
            case 0: {
                // At 2 bits a sample of 2 becomes 2 * 255 / 3 = 170; 8-bit values come out
                // unchanged.
                const auto grey = static_cast<std::uint8_t>(sample(line, first) * 255 / maxSample);
                out[0] = out[1] = out[2] = grey;
                out[3] = 255;
                break;
            }
            case 2:
                out[0] = static_cast<std::uint8_t>(sample(line, first));
                out[1] = static_cast<std::uint8_t>(sample(line, first + 1));
                out[2] = static_cast<std::uint8_t>(sample(line, first + 2));
                out[3] = 255;
                break;
            case 3: {
                // The index is used as stored; scaling it like grey would point at the wrong
                // entry.
                const auto index = static_cast<std::size_t>(sample(line, first));
                const std::array<std::uint8_t, 4> colour =
                    index < palette.size() ? palette[index] : std::array<std::uint8_t, 4>{0, 0, 0, 255};
                std::memcpy(out, colour.data(), 4);
                break;
            }
            case 4:
                out[0] = out[1] = out[2] = static_cast<std::uint8_t>(sample(line, first));
                out[3] = static_cast<std::uint8_t>(sample(line, first + 1));
                break;
            default:
                out[0] = static_cast<std::uint8_t>(sample(line, first));
                out[1] = static_cast<std::uint8_t>(sample(line, first + 1));
                out[2] = static_cast<std::uint8_t>(sample(line, first + 2));
                out[3] = static_cast<std::uint8_t>(sample(line, first + 3));
                break;
            }
        }
    }
    // Set last, so that no earlier return can pass for a decoded picture.
    result.outcome = DecodeOutcome::decoded;
    return result;
}

// ------------------------------------------------------------------- JPEG

struct JpegErrorManager {
    // Must stay the first member: jpegFail() gets a pointer to it and casts that to the whole
    // struct.
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

// libjpeg does not expect error_exit to return, and its default ends the process. The jump goes
// back to the setjmp in decodeJpeg(), whose frame is still active during every libjpeg call.
void jpegFail(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->escape, 1);
}

// Replaces the default handler, which prints to stderr.
void jpegQuiet(j_common_ptr)
{
}

Decoded decodeJpeg(std::span<const std::uint8_t> data, std::uint64_t maxPixels)
{
    Decoded result;
    jpeg_decompress_struct info{};
    JpegErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    // Set after jpeg_std_error, which fills the whole table with defaults and would overwrite
    // these two.
    errors.base.error_exit = jpegFail;
    errors.base.output_message = jpegQuiet;
    // Everything that must survive the escape is made before it.
    std::vector<std::uint8_t>& pixels = result.image.pixels;
    // Zero on the first pass, 1 when jpegFail() jumps back. It has to be in place before
    // jpeg_create_decompress, which can already report an error.
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&info);
        pixels.clear();
        result.outcome = DecodeOutcome::notAnImage;
        return result;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads straight from data without a copy, so data must last until the struct is
    // destroyed.
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return result;
    }
    // A size of zero is reported as tooLarge as well; the limit is tested before decompression
    // starts.
    if (info.image_width == 0 || info.image_height == 0 ||
        std::uint64_t{info.image_width} * info.image_height > maxPixels) {
        jpeg_destroy_decompress(&info);
        result.outcome = DecodeOutcome::tooLarge;
        return result;
    }
    // Four bytes per pixel, the layout of RgbaImage. It must be set after the header is read,
    // which picks a default, and before decompression starts.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The output size is settled only by jpeg_start_decompress.
    result.image.width = info.output_width;
    result.image.height = info.output_height;
    pixels.resize(std::uint64_t{info.output_width} * info.output_height * 4);
    while (info.output_scanline < info.output_height) {
        // Points into the final buffer, so each row is decoded in place.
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
    // 4000 by 3000 at width 200 gives 150. 3000 by 1 at width 100 rounds to 0 and is raised to 1.
    // The picture's width must not be 0; both callers test that first.
    return std::max(1.0, std::round(static_cast<double>(image.height) * width / image.width));
}

// ------------------------------------------------------------------- TIFF

void putLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    // Lowest byte first: 300 in two bytes is 2C 01.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

Decoded decode(std::span<const std::uint8_t> data, std::uint64_t maxPixels)
{
    // The length is tested first, since std::equal reads all 8 signature bytes.
    if (data.size() >= pngSignature.size() && std::equal(pngSignature.begin(), pngSignature.end(), data.begin())) {
        return decodePng(data, maxPixels);
    }
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        return decodeJpeg(data, maxPixels);
    }
    return {};
}

// Each target pixel is the mean of the source pixels it covers; when widening, source pixels are
// repeated instead. Zero sizes give an empty image, which makeThumbnail() takes as a failure.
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
        // From 10 pixels to 4, target 1 covers 10 / 4 = 2 up to 20 / 4 = 5, that is pixels 2, 3
        // and 4.
        std::uint64_t first = target * sourceSize / targetSize;
        std::uint64_t last = (target + 1) * sourceSize / targetSize;
        first = std::min(first, sourceSize - 1);
        // When enlarging, both ends can be equal: from 2 to 5, target 0 gives 0 and 0. Raising the
        // end to first + 1 leaves at least one pixel, so count below is never 0.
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
                // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives 9 / 4 =
                // 2, not 1.
                target[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
            }
        }
    }
    return out;
}

// The picture plus its directory must fit in 32-bit offsets, which the caller has to ensure;
// makeThumbnail() does. Offsets are computed up front, so the parts must be written in exactly the
// order they assume.
std::vector<std::uint8_t> encodeTIFF(const RgbaImage& image)
{
    const auto pixelBytes = static_cast<std::uint32_t>(image.pixels.size());
    std::vector<std::uint8_t> out;
    // Enough for everything but the pixels: 8 for the header, 1 of padding, 8 for the bits list, 2
    // + 11 * 12 + 4 for the directory, 155 in all.
    out.reserve(pixelBytes + 200);
    out.insert(out.end(), {'I', 'I', 42, 0});
    // Header, then the pixels, then the bits-per-sample list, then the
    // directory; every offset stays even.
    const std::uint32_t pixelOffset = 8;
    // For 100 by 75 pixels, 30000 bytes, the bits list is at 30008 and the directory at 30016.
    const std::uint32_t bitsOffset = pixelOffset + pixelBytes + (pixelBytes % 2);
    const std::uint32_t directoryOffset = bitsOffset + 8;
    putLittleEndian(out, directoryOffset, 4);
    out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    if (pixelBytes % 2 != 0) {
        out.push_back(0);
    }
    // Four 2-byte values, the 8 bytes that directoryOffset allows for. They have a place of their
    // own because they do not fit in an entry's 4-byte value field.
    for (int i = 0; i < 4; ++i) {
        putLittleEndian(out, 8, 2);
    }
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type; // 3 = SHORT, 4 = LONG
        std::uint32_t count;
        std::uint32_t value;
    };
    // TIFF wants the entries in ascending tag order, so a new one goes in at its place and the
    // array size grows with it.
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

// None when the data is not a decodable PNG or JPEG, is over the pixel limit before or after
// scaling, or the asked width is 0.
std::optional<std::vector<std::uint8_t>> makeThumbnail(std::span<const std::uint8_t> data, std::uint32_t width,
                                                       std::uint64_t maxPixels)
{
    const auto decoded = decode(data, maxPixels);
    // The width test also protects the division in proportionalHeight().
    if (decoded.outcome != DecodeOutcome::decoded || decoded.image.width == 0) {
        return std::nullopt;
    }
    // A very narrow picture grows enormously when widened: the thumbnail
    // keeps to the same limit.
    if (proportionalHeight(decoded.image, width) * width > static_cast<double>(maxPixels)) {
        // A picture of 1 by 10000 has only 10000 pixels, but at width 200 it would be 2000000 rows
        // high, 400 million pixels.
        return std::nullopt;
    }
    const auto scaled = scaleToWidth(decoded.image, width);
    // The 256 bytes held back cover the 155 that encodeTIFF() may add, so its 32-bit offsets
    // cannot wrap.
    if (scaled.pixels.empty() || scaled.pixels.size() > std::numeric_limits<std::uint32_t>::max() - 256) {
        return std::nullopt;
    }
    return encodeTIFF(scaled);
}

} // namespace korvana::business::image
