/*
 * Exercises the image pipeline from encoded bytes to thumbnail: decode yields RGBA pixels and an
 * outcome, scaleToWidth resizes them, and makeThumbnail gives TIFF bytes or nothing. Inputs are
 * built in memory by the support encoders, with local helpers for interlaced PNG data and altered
 * JPEG headers. Lossless samples are compared exactly, while checks that involve JPEG allow a
 * small tolerance. The last test feeds broken or oversized input and also limits the time spent on
 * it.
 */
#include "ImageThumbnail.h"

#include <support/TestImages.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvana::business {
namespace {

using testing::Bytes;
using testing::PngSample;
using Pixel = std::array<std::uint8_t, 4>;

// Reads one pixel from the tightly packed rows, four bytes each. In a picture 3 wide, (1, 3)
// starts at byte (3 * 3 + 1) * 4 = 40. The row offset is widened before multiplying so that it
// cannot wrap at 32 bits. There is no bounds check, so x and y must lie inside the picture.
Pixel pixelAt(const image::RgbaImage& picture, std::uint32_t x, std::uint32_t y)
{
    Pixel out{};
    const auto at = (static_cast<std::size_t>(y) * picture.width + x) * 4;
    std::copy_n(picture.pixels.begin() + static_cast<std::ptrdiff_t>(at), 4, out.begin());
    return out;
}

TEST(ImageThumbnail, EveryPngColourTypeAndDepthDecodes)
{
    struct Case {
        const char* name;
        PngSample sample;
        // Positions as {x, y}, each with the RGBA value expected there.
        std::vector<std::pair<std::array<std::uint32_t, 2>, Pixel>> expected;
    };
    // Five rows, so every row filter is used once.
    PngSample rgba{3, 5, 8, 6, {}, {}, {}, 0};
    // Red in the first pixel and green in the second change with the row, so a filter that is
    // undone wrongly or a swapped row shows up. Row 4 starts with red 40, and row 3 has green 3 in
    // its second pixel.
    for (std::uint8_t y = 0; y < 5; ++y) {
        rgba.rows.push_back({static_cast<std::uint8_t>(10 * y), 20, 30, 255, 200, static_cast<std::uint8_t>(y), 7, 128,
                             255, 255, 255, 0});
    }
    // Palette samples are packed two to a byte, high half first: 0x01, 0x20 gives indices 0, 1, 2
    // and one padding nibble. The transparency list has two entries for three colours, so index 1
    // gets alpha 64 and index 2 stays opaque. For 16 bits, 0xFF00 * 255 / 65535 is about 254.008,
    // hence 0xFE.
    const std::vector<Case> cases = {
        {"RGBA, 8 bits, all filters", rgba, {{{0, 4}, {40, 20, 30, 255}}, {{1, 3}, {200, 3, 7, 128}}, {{2, 2}, {255, 255, 255, 0}}}},
        // 16-bit samples scale to 8 bits, rounded: 0xFF00 is just below full.
        {"RGB, 16 bits", {2, 1, 16, 2, {{0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF}}, {}, {}, 0},
         {{{0, 0}, {0x12, 0xAB, 0xFE, 255}}, {{1, 0}, {0x01, 0x03, 0xFF, 255}}}},
        {"grey, 1 bit", {3, 1, 1, 0, {{0b10100000}}, {}, {}, 0},
         {{{0, 0}, {255, 255, 255, 255}}, {{1, 0}, {0, 0, 0, 255}}, {{2, 0}, {255, 255, 255, 255}}}},
        {"palette, 4 bits, transparency", {3, 1, 4, 3, {{0x01, 0x20}}, {9, 9, 9, 250, 0, 0, 0, 0, 250}, {255, 64}, 0},
         {{{0, 0}, {9, 9, 9, 255}}, {{1, 0}, {250, 0, 0, 64}}, {{2, 0}, {0, 0, 250, 255}}}},
        {"grey and alpha, 8 bits", {1, 2, 8, 4, {{77, 10}, {78, 11}}, {}, {}, 0},
         {{{0, 0}, {77, 77, 77, 10}}, {{0, 1}, {78, 78, 78, 11}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = image::decode(testing::encodePng(c.sample));
        ASSERT_EQ(decoded.outcome, image::DecodeOutcome::decoded);
        EXPECT_EQ(decoded.image.width, c.sample.width);
        EXPECT_EQ(decoded.image.height, c.sample.height);
        for (const auto& [at, pixel] : c.expected) {
            EXPECT_EQ(pixelAt(decoded.image, at[0], at[1]), pixel) << "at " << at[0] << "," << at[1];
        }
    }
}

TEST(ImageThumbnail, JpegDecodesToItsSizeAndColour)
{
    const auto decoded = image::decode(testing::solidJpeg(50, 100, {200, 40, 90}));
    ASSERT_EQ(decoded.outcome, image::DecodeOutcome::decoded);
    EXPECT_EQ(decoded.image.width, 50u);
    EXPECT_EQ(decoded.image.height, 100u);
    const auto pixel = pixelAt(decoded.image, 25, 50);
    // JPEG is lossy, so the colour may be off by a few steps; alpha is exact because JPEG has none
    // and the decoder fills in 255.
    EXPECT_NEAR(pixel[0], 200, 6);
    EXPECT_NEAR(pixel[1], 40, 6);
    EXPECT_NEAR(pixel[2], 90, 6);
    EXPECT_EQ(pixel[3], 255);
}

/// An RGBA PNG stored in the seven interlace passes, pixel (x, y) being
/// `colour(x, y)`: each pass is a sub-picture whose rows carry their own
/// filter byte.
template <typename Colour>
Bytes interlacedPng(std::uint32_t width, std::uint32_t height, Colour colour)
{
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    // The Adam7 layout of the PNG standard: start column and row, then the step in each direction.
    // Order matters, since the stream holds the passes one after another with no markers between
    // them.
    constexpr std::array<Pass, 7> passes = {{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
    Bytes raw;
    for (const auto& pass : passes) {
        // Rounds up the number of steps that fit, and the comparison keeps the unsigned
        // subtraction from wrapping. For width 11, the pass starting at 4 with step 8 has (11 - 4
        // + 7) / 8 = 1 column.
        const std::uint32_t columns = width > pass.x0 ? (width - pass.x0 + pass.dx - 1) / pass.dx : 0;
        const std::uint32_t rows = height > pass.y0 ? (height - pass.y0 + pass.dy - 1) / pass.dy : 0;
        // A pass without columns contributes no bytes at all, not even filter bytes; writing them
        // would shift every later pass.
        if (columns == 0) {
            continue;
        }
        for (std::uint32_t y = 0; y < rows; ++y) {
            // Filter type 0, meaning the row's bytes are stored unchanged.
            raw.push_back(0);
            for (std::uint32_t x = 0; x < columns; ++x) {
                const Pixel rgba = colour(pass.x0 + x * pass.dx, pass.y0 + y * pass.dy);
                raw.insert(raw.end(), rgba.begin(), rgba.end());
            }
        }
    }
    // The rows stay empty because the pixel data is passed separately, already in pass order with
    // its filter bytes.
    PngSample sample{width, height, 8, 6, {}, {}, {}, 1};
    return testing::encodePngStream(sample, raw);
}

TEST(ImageThumbnail, InterlacedPngPutsEveryPassInPlace)
{
    // An odd size leaves some passes short or empty.
    const auto colour = [](std::uint32_t x, std::uint32_t y) {
        // Red and green encode the column and row, so every pixel differs and a misplaced one is
        // caught. At 11 x 5 the largest values are 200 and 120, and alpha does not drop below 241,
        // so nothing wraps.
        return Pixel{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 30), 7,
                     static_cast<std::uint8_t>(255 - x - y)};
    };
    const auto decoded = image::decode(interlacedPng(11, 5, colour));
    ASSERT_EQ(decoded.outcome, image::DecodeOutcome::decoded);
    ASSERT_EQ(decoded.image.width, 11u);
    ASSERT_EQ(decoded.image.height, 5u);
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 11; ++x) {
            EXPECT_EQ(pixelAt(decoded.image, x, y), colour(x, y)) << "at " << x << "," << y;
        }
    }
}

TEST(ImageThumbnail, ThumbnailsKeepTheAspectRatioAtTheAskedWidthAsTiff)
{
    struct Case {
        const char* name;
        Bytes data;
        std::uint32_t width;
        std::uint32_t expectedWidth;
        std::uint32_t expectedHeight;
    };
    const Bytes wide = testing::solidPng(2000, 1000, {10, 120, 250, 255});
    // The height follows from the asked width: 1000 * 600 / 2000 = 300. The last row shows that a
    // smaller source is enlarged, from 50 x 100 to 100 x 200.
    const std::vector<Case> cases = {
        {"interlaced PNG", interlacedPng(40, 20, [](std::uint32_t, std::uint32_t) { return Pixel{10, 120, 250, 255}; }),
         100, 100, 50},
        {"PNG shrunk to medium", wide, 600, 600, 300},
        {"PNG shrunk to preview", wide, 1280, 1280, 640},
        {"JPEG grown to default", testing::solidJpeg(50, 100, {10, 120, 250}), 100, 100, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto thumbnail = image::makeThumbnail(c.data, c.width);
        ASSERT_TRUE(thumbnail.has_value());
        const auto tiff = testing::readTiff(*thumbnail);
        ASSERT_TRUE(tiff.has_value());
        EXPECT_EQ(tiff->width, c.expectedWidth);
        EXPECT_EQ(tiff->height, c.expectedHeight);
        EXPECT_NEAR(tiff->firstPixel[0], 10, 6);
        EXPECT_NEAR(tiff->firstPixel[1], 120, 6);
        EXPECT_NEAR(tiff->firstPixel[2], 250, 6);
        EXPECT_EQ(tiff->firstPixel[3], 255);
    }
}

TEST(ImageThumbnail, ShrinkingAveragesTheCoveredPixels)
{
    // Two columns, black and white: one pixel wide they average to grey.
    PngSample sample{2, 2, 8, 2, {{0, 0, 0, 255, 255, 255}, {0, 0, 0, 255, 255, 255}}, {}, {}, 0};
    const auto decoded = image::decode(testing::encodePng(sample));
    ASSERT_EQ(decoded.outcome, image::DecodeOutcome::decoded);
    const auto scaled = image::scaleToWidth(decoded.image, 1);
    ASSERT_EQ(scaled.width, 1u);
    ASSERT_EQ(scaled.height, 1u);
    // The mean of 0 and 255 is 127.5, which rounds up to 128.
    EXPECT_EQ(pixelAt(scaled, 0, 0), (Pixel{128, 128, 128, 255}));
}

/// The dimension fields of a JPEG's frame header set to `width` × `height`.
Bytes withJpegSize(Bytes jpeg, std::uint16_t width, std::uint16_t height)
{
    // Looks for the baseline frame marker FF C0. Two length bytes and one precision byte follow
    // it, so height sits at offsets 5 and 6 and width at 7 and 8, high byte first. The bound keeps
    // offset 8 inside the data; input shorter than nine bytes comes back unchanged.
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

TEST(ImageThumbnail, HostileOrForeignDataMakesNoThumbnail)
{
    const Bytes good = testing::solidPng(40, 20, {1, 2, 3, 255});
    // The trailing 7 is the row filter type; PNG defines 0 to 4.
    PngSample badFilter{1, 1, 8, 0, {{5}}, {}, {}, 0, 7};
    // Holds a single four-byte row, so tooLarge has to come from the declared size and not from
    // the pixel data.
    PngSample claimsHuge{100000, 100000, 8, 6, {{0, 0, 0, 0}}, {}, {}, 0};
    // Decodes well within the limit at 2000 pixels, but at width 1280 the height would be 2000 *
    // 1280 = 2560000, far above 1000000 pixels. The limit therefore has to cover the scaled size
    // as well.
    PngSample narrow{1, 2000, 8, 0, {}, {}, {}, 0};
    narrow.rows.assign(2000, Bytes{9});
    struct Case {
        const char* name;
        Bytes data;
        // What decode alone reports; makeThumbnail must return nothing in every row, even where
        // this is decoded.
        image::DecodeOutcome outcome;
        std::uint32_t width = 100;
        std::uint64_t maxPixels = image::maximumPixelCount;
    };
    const std::vector<Case> cases = {
        {"plain text", Bytes{'h', 'e', 'l', 'l', 'o'}, image::DecodeOutcome::notAnImage},
        {"empty", Bytes{}, image::DecodeOutcome::notAnImage},
        {"PNG cut in half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
         image::DecodeOutcome::notAnImage},
        {"PNG signature only", Bytes(good.begin(), good.begin() + 8), image::DecodeOutcome::notAnImage},
        {"PNG with an unknown row filter", testing::encodePng(badFilter), image::DecodeOutcome::notAnImage},
        {"PNG claiming 10^10 pixels", testing::encodePng(claimsHuge), image::DecodeOutcome::tooLarge},
        {"JPEG claiming 60000 x 60000", withJpegSize(testing::solidJpeg(16, 16, {1, 2, 3}), 60000, 60000),
         image::DecodeOutcome::tooLarge},
        {"JPEG cut short", withJpegSize(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, 1, 1), image::DecodeOutcome::notAnImage},
        {"a narrow picture whose thumbnail would pass the limit", testing::encodePng(narrow),
         image::DecodeOutcome::decoded, 1280, 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(image::decode(c.data, c.maxPixels).outcome, c.outcome);
        EXPECT_FALSE(image::makeThumbnail(c.data, c.width, c.maxPixels).has_value());
        // Covers both calls above, so a refusal must also come quickly.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

} // namespace
} // namespace korvana::business
