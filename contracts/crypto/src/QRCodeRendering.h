#pragma once

// Internals of asQRCode shared with its tests.

namespace korvana::crypto::detail {

/// Light modules around the code on every side, as the platform's QR-code
/// generator draws them.
inline constexpr int qrCodeQuietZoneModules = 1;

/// The largest width or height of a JPEG image libjpeg writes.
inline constexpr int maximumJpegDimension = 65500;

} // namespace korvana::crypto::detail
