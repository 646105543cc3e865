#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvana::business {

/// What the server tells of the picture inside a file: its pixel size and
/// the EXIF values the camera wrote. Every field is absent when the server
/// did not send it or sent a value of another type.
struct ImageDetails {
    std::optional<double> aperture;
    std::optional<std::int64_t> bitsPerSample;
    std::optional<std::chrono::system_clock::time_point> dateTimeOriginal;
    std::optional<std::int64_t> exifImageWidth;
    std::optional<std::int64_t> exifImageHeight;
    std::optional<double> exposureTime;
    std::optional<double> focalLength;
    std::optional<double> gpsAltitude;
    std::optional<double> gpsLatitude;
    std::optional<double> gpsLongitude;
    std::optional<std::int64_t> iso;
    std::optional<std::int64_t> imageWidth;
    std::optional<std::int64_t> imageHeight;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::int64_t> orientation;
    std::optional<std::int64_t> resolutionUnit;
    std::optional<std::int64_t> xResolution;
    std::optional<std::int64_t> yResolution;

    /// From a server item record: its "image" part must hold an "exif"
    /// object, else none. The EXIF keys are read from "exif"; the width and
    /// height from the image part's "width" and "height" first, then from
    /// "ImageWidth" and "ImageHeight" of the EXIF part. Integer fields take
    /// whole numbers only; "DateTimeOriginal" is "yyyy:MM:dd HH:mm:ss" in the
    /// device's time zone.
    static std::optional<ImageDetails> fromAPI(const nlohmann::json& record);

    /// These details when at least one field is present, else none.
    std::optional<ImageDetails> orNilIfEmpty() const;

    /// "yyyy:MM:dd HH:mm:ss" read in the device's time zone; none for any
    /// text of another form or with a field out of range.
    static std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text);

    /// The fields present, for log lines.
    std::string description() const;

    friend bool operator==(const ImageDetails&, const ImageDetails&) = default;
};

} // namespace korvana::business
