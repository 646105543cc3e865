/*
 * Makes image metadata records and hashes them. make() first looks for at least one present value
 * and gives no record when there is none; otherwise it copies or moves the values into a new
 * record. hashValue() then runs over the same nineteen fields. A new field has to be added to the
 * presence test, the assignments and the hash together.
 */
#include <KorvanaCaching/CacheableImageDetails.h>

#include "Hasher.h"

#include <utility>

namespace korvana::caching {

// Gives nothing when all arguments are absent, so callers can pass on whatever they found without
// checking it first. Neighbouring arguments often share a type, and exifImageHeight comes before
// exifImageWidth while width comes before height, so the order needs care.
std::optional<CacheableImageDetails> CacheableImageDetails::make(std::optional<Date> dateTimeOriginal,
                                                                 std::optional<std::string> maker,
                                                                 std::optional<std::string> model,
                                                                 std::optional<double> aperture,
                                                                 std::optional<std::int64_t> bitsPerSample,
                                                                 std::optional<std::int64_t> exifImageHeight,
                                                                 std::optional<std::int64_t> exifImageWidth,
                                                                 std::optional<double> exposureTime,
                                                                 std::optional<double> focalLength,
                                                                 std::optional<double> gpsAltitude,
                                                                 std::optional<double> gpsLatitude,
                                                                 std::optional<double> gpsLongitude,
                                                                 std::optional<std::int64_t> iso,
                                                                 std::optional<std::int64_t> orientation,
                                                                 std::optional<std::int64_t> resolutionUnit,
                                                                 std::optional<std::int64_t> width,
                                                                 std::optional<std::int64_t> height,
                                                                 std::optional<std::int64_t> xResolution,
                                                                 std::optional<std::int64_t> yResolution)
{
    // A record is only worth keeping when the image has some metadata at all.
    const bool hasDate = dateTimeOriginal.has_value();
    const bool hasText = maker || model;
    // These tests ask whether a value is present, not whether it is nonzero. A gpsLatitude of 0.0
    // with everything else absent makes hasDouble true, and a record is made; an empty maker text
    // counts in the same way.
    const bool hasDouble = aperture || exposureTime || focalLength || gpsAltitude || gpsLatitude || gpsLongitude;
    const bool hasInteger = bitsPerSample || exifImageHeight || exifImageWidth || iso || orientation
        || resolutionUnit || width || height || xResolution || yResolution;
    // The four groups together cover every argument. One left out of them would be lost whenever
    // it was the only value present.
    if (!hasDate && !hasText && !hasDouble && !hasInteger) {
        return std::nullopt;
    }

    // Starts from a default record and fills it field by field; absent arguments are assigned too
    // and leave their fields empty.
    CacheableImageDetails details;
    details.dateTimeOriginal_ = dateTimeOriginal;
    details.maker_ = std::move(maker);
    details.model_ = std::move(model);
    details.aperture_ = aperture;
    details.bitsPerSample_ = bitsPerSample;
    details.exifImageHeight_ = exifImageHeight;
    details.exifImageWidth_ = exifImageWidth;
    details.exposureTime_ = exposureTime;
    details.focalLength_ = focalLength;
    details.gpsAltitude_ = gpsAltitude;
    details.gpsLatitude_ = gpsLatitude;
    details.gpsLongitude_ = gpsLongitude;
    details.iso_ = iso;
    details.orientation_ = orientation;
    details.resolutionUnit_ = resolutionUnit;
    details.width_ = width;
    details.height_ = height;
    details.xResolution_ = xResolution;
    details.yResolution_ = yResolution;
    // The local record is moved into the returned optional.
    return details;
}

// Absent fields are added as well, as empty optionals, so the hash draws on the whole record. As
// with any hash, different records may still share a value, and equality has to settle a match.
std::size_t CacheableImageDetails::hashValue() const noexcept
{
    detail::Hasher hasher;
    hasher.add(dateTimeOriginal_);
    hasher.add(maker_);
    hasher.add(model_);
    hasher.add(aperture_);
    hasher.add(bitsPerSample_);
    hasher.add(exifImageHeight_);
    hasher.add(exifImageWidth_);
    hasher.add(exposureTime_);
    hasher.add(focalLength_);
    hasher.add(gpsAltitude_);
    hasher.add(gpsLatitude_);
    hasher.add(gpsLongitude_);
    hasher.add(iso_);
    hasher.add(orientation_);
    hasher.add(resolutionUnit_);
    hasher.add(width_);
    hasher.add(height_);
    hasher.add(xResolution_);
    hasher.add(yResolution_);
    return hasher.value();
}

} // namespace korvana::caching
