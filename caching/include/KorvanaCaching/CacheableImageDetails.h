/*
 * Holds a picture's metadata as nineteen independent optionals, so that a missing value stays
 * distinct from a zero. New records come from make(), as the default constructor is private; after
 * that a record is read through accessors, copied, compared or hashed. Equality and hashValue()
 * cover the same fields, and the std::hash specialization at the end passes on to hashValue(),
 * which lets records serve as keys in unordered containers.
 */
#pragma once

#include <KorvanaCaching/CachingTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvana::caching {

/// Image metadata of a cached file. Every field is optional, but a record
/// always holds at least one value: make() gives no record when every
/// argument is absent.
class CacheableImageDetails {
public:
    /// The record holding the nineteen values unchanged, or nothing when all
    /// of them are absent.
    static std::optional<CacheableImageDetails> make(std::optional<Date> dateTimeOriginal,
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
                                                     std::optional<std::int64_t> yResolution);

    // The accessors return references into the record, so they last no longer than it does; copy
    // the optional when reading from a temporary. Test for presence before using a value: a
    // latitude of 0.0 is a present value on the equator, not a missing one.
    const std::optional<Date>& dateTimeOriginal() const noexcept { return dateTimeOriginal_; }
    const std::optional<std::string>& maker() const noexcept { return maker_; }
    const std::optional<std::string>& model() const noexcept { return model_; }
    const std::optional<double>& aperture() const noexcept { return aperture_; }
    const std::optional<std::int64_t>& bitsPerSample() const noexcept { return bitsPerSample_; }
    const std::optional<std::int64_t>& exifImageHeight() const noexcept { return exifImageHeight_; }
    const std::optional<std::int64_t>& exifImageWidth() const noexcept { return exifImageWidth_; }
    const std::optional<double>& exposureTime() const noexcept { return exposureTime_; }
    const std::optional<double>& focalLength() const noexcept { return focalLength_; }
    const std::optional<double>& gpsAltitude() const noexcept { return gpsAltitude_; }
    const std::optional<double>& gpsLatitude() const noexcept { return gpsLatitude_; }
    const std::optional<double>& gpsLongitude() const noexcept { return gpsLongitude_; }
    const std::optional<std::int64_t>& iso() const noexcept { return iso_; }
    const std::optional<std::int64_t>& orientation() const noexcept { return orientation_; }
    const std::optional<std::int64_t>& resolutionUnit() const noexcept { return resolutionUnit_; }
    // Width comes before height here and in make(), while the exif pair has height first. All four
    // share one type, so arguments given in the wrong order still compile.
    const std::optional<std::int64_t>& width() const noexcept { return width_; }
    const std::optional<std::int64_t>& height() const noexcept { return height_; }
    const std::optional<std::int64_t>& xResolution() const noexcept { return xResolution_; }
    const std::optional<std::int64_t>& yResolution() const noexcept { return yResolution_; }

    /// Equal when every field is equal (both absent, or both present and
    /// equal; floating-point values compare as numbers).
    bool operator==(const CacheableImageDetails&) const = default;

    /// A hash of every field in declaration order; equal values hash equally.
    std::size_t hashValue() const noexcept;

private:
    // Leaves all nineteen optionals empty, the very state a finished record must not have. Being
    // private, it keeps outside code from creating such a record without going through make().
    CacheableImageDetails() = default;

    // A new field belongs here, in make() with its test for absence, in an accessor and in
    // hashValue(). The defaulted equality picks it up without a change.
    std::optional<Date> dateTimeOriginal_;
    std::optional<std::string> maker_;
    std::optional<std::string> model_;
    // The floating-point fields follow number comparison: 0.0 equals -0.0, so both have to give
    // the same hash. A NaN equals nothing, so a record holding one differs even from its own copy
    // and could not be found again as a key in an unordered container.
    std::optional<double> aperture_;
    std::optional<std::int64_t> bitsPerSample_;
    std::optional<std::int64_t> exifImageHeight_;
    std::optional<std::int64_t> exifImageWidth_;
    std::optional<double> exposureTime_;
    std::optional<double> focalLength_;
    std::optional<double> gpsAltitude_;
    std::optional<double> gpsLatitude_;
    std::optional<double> gpsLongitude_;
    std::optional<std::int64_t> iso_;
    std::optional<std::int64_t> orientation_;
    std::optional<std::int64_t> resolutionUnit_;
    std::optional<std::int64_t> width_;
    std::optional<std::int64_t> height_;
    std::optional<std::int64_t> xResolution_;
    std::optional<std::int64_t> yResolution_;
};

} // namespace korvana::caching

// Has to be visible wherever a hashed container of these records is instantiated, which is why it
// sits in the same header as the class.
template <>
struct std::hash<korvana::caching::CacheableImageDetails> {
    // Being noexcept, it relies on hashValue() not throwing; an exception there would end the
    // program.
    std::size_t operator()(const korvana::caching::CacheableImageDetails& value) const noexcept
    {
        return value.hashValue();
    }
};
