#pragma once

#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <span>
#include <vector>

namespace korvana::crypto {

/// The size of an image: width and height in points (one point is one pixel
/// of the images made here).
struct ImageSize {
    double width = 0;
    double height = 0;
};

/// Renders `data` as a QR code and gives it as JPEG bytes.
///
/// The message is the Base64 text of `data` (RFC 4648, no line breaks), encoded
/// with error-correction level Q. The code's modules, with a quiet zone of one
/// light module on every side, are scaled to fill `size` (whole pixels, width
/// and height rounded down), dark modules black on white, and the image is
/// encoded as an RGB JPEG of the highest quality. Nothing is written to disk.
///
/// Fails with `CryptoError::unwrapping()` when no image can be made: empty
/// `data`, a message too long for a QR code, a size below one pixel or beyond
/// what JPEG can hold (65500 pixels), or an encoder failure.
common::Result<std::vector<std::uint8_t>, CryptoError> asQRCode(std::span<const std::uint8_t> data, ImageSize size);

} // namespace korvana::crypto
