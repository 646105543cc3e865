/*
 * Renders byte data to JPEG with asQRCode, decodes the image with libjpeg and compares it with a
 * code built separately by libqrencode. The comparison works module by module on sampled pixels,
 * as JPEG does not keep pixel values exactly. The last test feeds in data and sizes that have no
 * image and expects the unwrapping error.
 */
#include <KorvanaCrypto/QRCode.h>

#include "QRCodeRendering.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <qrencode.h>

#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvana::crypto {
namespace {

// Result of decoding. Check ok before using the rest, because a failure partway can leave the
// other fields partly filled.
struct DecodedJpeg {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<unsigned char> pixels; // rows of width * components bytes
};

// The base must stay the first member: libjpeg only knows a pointer to it, which jumpOnError casts
// back to the whole struct to reach the jump buffer.
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg requires that its error_exit does not return, so control goes back to the setjmp in
// decodeInto, which then yields 1.
[[noreturn]] void jumpOnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

/// Decodes into `out`; only trivially destructible locals live across setjmp.
void decodeInto(const std::vector<std::uint8_t>* jpeg, DecodedJpeg* out)
{
    // Zeroed, so that the error branch can destroy it even when creation itself failed.
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jumpOnError;
    // Has to come before the first libjpeg call that can fail, or the jump would use a buffer that
    // was not filled.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        out->ok = false;
        return;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg->data(), static_cast<unsigned long>(jpeg->size()));
    jpeg_read_header(&info, TRUE);
    out->components = info.num_components; // as stored in the file
    jpeg_start_decompress(&info);
    out->width = static_cast<int>(info.output_width);
    out->height = static_cast<int>(info.output_height);
    // Bytes in one decoded row; 1024 pixels of 3 components make 3072. Known only after
    // jpeg_start_decompress has set the output fields.
    const auto stride = static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(info.output_components);
    out->pixels.resize(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out->ok = true;
}

DecodedJpeg decode(const std::vector<std::uint8_t>& jpeg)
{
    DecodedJpeg decoded;
    decodeInto(&jpeg, &decoded);
    return decoded;
}

std::string base64(const std::vector<std::uint8_t>& data)
{
    // The extra byte holds the terminating NUL that EVP_EncodeBlock writes. For 450 bytes the
    // buffer has 601 characters, and the resize below cuts it to the 600 of real text.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                       static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

/// Whether the module at (x, y) of the code, quiet zone included, is dark.
bool expectedDark(const QRcode& code, int x, int y)
{
    // Moves from image modules to code modules. With a quiet zone of 1, module (0, 0) becomes (-1,
    // -1), lies outside the code and is light.
    x -= detail::qrCodeQuietZoneModules;
    y -= detail::qrCodeQuietZoneModules;
    if (x < 0 || y < 0 || x >= code.width || y >= code.width) {
        return false;
    }
    // The lowest bit of a libqrencode module is its colour; the other bits describe its role and
    // must be masked out.
    return (code.data[y * code.width + x] & 1) != 0;
}

/// Checks every module of the image against the code: the pixels well inside
/// each module are black or white as the module is, allowing for the small
/// ringing JPEG leaves at edges.
void expectModulesMatch(const std::vector<std::uint8_t>& data, const DecodedJpeg& image)
{
    // The reference code must use the same text and encoder settings as asQRCode; changing them on
    // one side only makes the modules differ.
    const std::string message = base64(data);
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(message.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1), &QRcode_free);
    ASSERT_NE(code, nullptr);
    // The quiet zone counts on both sides. A code 29 modules wide gives 31, so an image 300 pixels
    // wide has about 9.68 pixels a module.
    const int modules = code->width + 2 * detail::qrCodeQuietZoneModules;
    const double scaleX = static_cast<double>(image.width) / modules;
    const double scaleY = static_cast<double>(image.height) / modules;
    ASSERT_GE(scaleX, 4.0) << "test image too small to sample module centres";

    int mismatches = 0;
    for (int my = 0; my < modules; ++my) {
        for (int mx = 0; mx < modules; ++mx) {
            const bool dark = expectedDark(*code, mx, my);
            // Sample the middle half of the module.
            for (double fy : {0.3, 0.5, 0.7}) {
                for (double fx : {0.3, 0.5, 0.7}) {
                    // At 9.68 pixels a module, the middle of module 2 is 2.5 * 9.68 = 24.2, so
                    // column 24 is sampled.
                    const int px = static_cast<int>((mx + fx) * scaleX);
                    const int py = static_cast<int>((my + fy) * scaleY);
                    const auto* pixel = &image.pixels[(static_cast<std::size_t>(py) * image.width + px) * 3];
                    for (int channel = 0; channel < 3; ++channel) {
                        const int value = pixel[channel];
                        // Allows a deviation of up to 47 from pure black or white: 47 still counts
                        // as dark and 208 as light.
                        const bool ok = dark ? value < 48 : value > 207;
                        // Reports the first five bad samples in detail and only counts the rest,
                        // so a wholly wrong image does not flood the output.
                        if (!ok && ++mismatches <= 5) {
                            ADD_FAILURE() << "module (" << mx << ", " << my << ") pixel (" << px << ", " << py
                                          << ") channel " << channel << " = " << value << ", expected "
                                          << (dark ? "dark" : "light");
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

std::vector<std::uint8_t> sampleKey(std::size_t size)
{
    // A fixed pattern, so failures can be repeated: 7, 138, 13 and so on. As 131 is odd, values
    // repeat only after 256 bytes.
    std::vector<std::uint8_t> data(size);
    for (std::size_t index = 0; index < size; ++index) {
        data[index] = static_cast<std::uint8_t>((index * 131 + 7) & 0xFF);
    }
    return data;
}

TEST(QRCode, KeyImageIsAnRgbJpegOfTheTargetSizeShowingTheCode)
{
    const auto key = sampleKey(450); // about the size of an exported private key
    const auto jpeg = asQRCode(key, {1024, 1024});
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().description();
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF); // start of image
    EXPECT_EQ((*jpeg)[1], 0xD8);

    const auto image = decode(*jpeg);
    // Must stop here on failure, since sampling would otherwise index pixels that were never
    // decoded.
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.width, 1024);
    EXPECT_EQ(image.height, 1024);
    EXPECT_EQ(image.components, 3);
    expectModulesMatch(key, image);
}

TEST(QRCode, FillsAnyTargetSizeStretchingTheModules)
{
    const auto key = sampleKey(16);
    // Unequal sides give modules that are not square, and fractions are cut off: 257.9 x 511.2
    // becomes 257 x 511.
    for (const ImageSize size : {ImageSize{300, 200}, ImageSize{257.9, 511.2}}) {
        const auto jpeg = asQRCode(key, size);
        ASSERT_TRUE(jpeg.has_value());
        const auto image = decode(*jpeg);
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.width, static_cast<int>(size.width));
        EXPECT_EQ(image.height, static_cast<int>(size.height));
        expectModulesMatch(key, image);
    }
}

TEST(QRCode, NoImageGivesUnwrapping)
{
    const auto key = sampleKey(32);
    // The 2000 bytes are below the limit of 4096 that asQRCode checks first; they become 2668
    // Base64 characters, so that refusal comes from the encoder. The bad sizes are refused before
    // any encoding.
    const std::vector<std::pair<std::vector<std::uint8_t>, ImageSize>> cases{
        {{}, {100, 100}},                  // nothing to encode
        {sampleKey(2000), {100, 100}},     // too long for any QR code at level Q
        {key, {0, 100}},
        {key, {100, 0.5}},
        {key, {-5, 100}},
        {key, {std::nan(""), 100}},
        {key, {100, std::numeric_limits<double>::infinity()}},
        {key, {70000, 10}},                // beyond what JPEG can hold
    };
    for (const auto& [data, size] : cases) {
        const auto result = asQRCode(data, size);
        ASSERT_FALSE(result.has_value()) << data.size() << " bytes, " << size.width << " x " << size.height;
        EXPECT_EQ(result.error().kind(), CryptoError::Kind::unwrapping);
    }
}

} // namespace
} // namespace korvana::crypto
