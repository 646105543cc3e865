/*
 * Turns the "image" part of an API record into ImageDetails and prints such details for the log.
 * Three tables tie each EXIF key to the field it fills and to its printed name; fromAPI() and
 * description() both walk them, while the date and the pixel size are handled by hand. A value
 * that is missing or of the wrong type leaves its field empty and does not fail the whole record.
 */
#include <KorvanaBusiness/APIKeys.h>
#include <KorvanaBusiness/ImageDetails.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <limits>

namespace korvana::business {

namespace {

using nlohmann::json;

// Null means either no such key or no object at all, so callers need one test. The pointer leads
// into object and is good only as long as that lives unchanged.
const json* member(const json& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::int64_t> wholeNumber(const json& object, std::string_view key)
{
    const auto* value = member(object, key);
    // Only JSON integers pass: 100 is taken, 100.0 is not.
    if (value == nullptr || !value->is_number_integer()) {
        return std::nullopt;
    }
    // An unsigned value above the signed maximum, such as 9223372036854775808, would turn negative
    // in the conversion, so it counts as absent.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

std::optional<double> number(const json& object, std::string_view key)
{
    const auto* value = member(object, key);
    // Integers are accepted here too, so an aperture sent as 2 is read as 2.0.
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

std::optional<std::string> text(const json& object, std::string_view key)
{
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

/// The digits at `text[at, at + count)` as a number; none unless all are digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    int value = 0;
    // The text must reach at least to at + count, as nothing is tested here; parseDate() makes
    // sure of it by its length check. Signs and spaces are refused.
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

namespace keys = APIKeys::ImageDetails;

/// The EXIF values read as they are, with the field each fills and its name
/// in descriptions. The date and the pixel size have rules of their own.
template <class T>
struct Field {
    std::string_view key;
    // A pointer to a member, applied as details.*entry.field, so one loop can fill or read many
    // fields of the same type.
    std::optional<T> ImageDetails::*field;
    std::string_view name;
};

// A row added to one of these tables is both read from the API and shown in descriptions, in the
// order of the rows.
constexpr Field<double> numberFields[] = {
    {keys::aperture, &ImageDetails::aperture, "aperture"},
    {keys::exposureTime, &ImageDetails::exposureTime, "exposureTime"},
    {keys::focalLength, &ImageDetails::focalLength, "focalLength"},
    {keys::gpsAltitude, &ImageDetails::gpsAltitude, "gpsAltitude"},
    {keys::gpsLatitude, &ImageDetails::gpsLatitude, "gpsLatitude"},
    {keys::gpsLongitude, &ImageDetails::gpsLongitude, "gpsLongitude"},
};
constexpr Field<std::int64_t> integerFields[] = {
    {keys::bitsPerSample, &ImageDetails::bitsPerSample, "bitsPerSample"},
    {keys::exifImageWidth, &ImageDetails::exifImageWidth, "exifImageWidth"},
    {keys::exifImageHeight, &ImageDetails::exifImageHeight, "exifImageHeight"},
    {keys::iso, &ImageDetails::iso, "iso"},
    {keys::orientation, &ImageDetails::orientation, "orientation"},
    {keys::resolutionUnit, &ImageDetails::resolutionUnit, "resolutionUnit"},
    {keys::xResolution, &ImageDetails::xResolution, "xResolution"},
    {keys::yResolution, &ImageDetails::yResolution, "yResolution"},
};
constexpr Field<std::string> textFields[] = {
    {keys::make, &ImageDetails::make, "make"},
    {keys::model, &ImageDetails::model, "model"},
};

} // namespace

// The text has no time zone and is read as local time of this machine, so the same text can give
// different moments on different machines.
std::optional<std::chrono::system_clock::time_point> ImageDetails::parseDate(std::string_view text)
{
    // yyyy:MM:dd HH:mm:ss
    if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    std::tm parts{};
    // tm counts years from 1900 and months from 0, so "2024:05" becomes 124 and 4.
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    // Negative lets mktime work out whether daylight saving time applies on that date.
    parts.tm_isdst = -1;
    const std::time_t moment = std::mktime(&parts);
    // mktime normalises a day past the month's end into the next month.
    if (moment == static_cast<std::time_t>(-1) || parts.tm_mday != *day || parts.tm_mon != *month - 1) {
        // Catches days the month does not have: "2023:02:30" passes the range test above, but
        // mktime turns it into 2 March, and 2 is not 30.
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(moment);
}

// None only when "image" or its "exif" is missing or no object. An empty "exif" object still gives
// details, possibly with every field unset; orNilIfEmpty() is there to tell that case.
std::optional<ImageDetails> ImageDetails::fromAPI(const json& record)
{
    const auto* image = member(record, "image");
    if (image == nullptr || !image->is_object()) {
        return std::nullopt;
    }
    const auto* exifPart = member(*image, "exif");
    if (exifPart == nullptr || !exifPart->is_object()) {
        return std::nullopt;
    }
    const json& exif = *exifPart;
    ImageDetails details;
    for (const auto& entry : numberFields) {
        details.*entry.field = number(exif, entry.key);
    }
    for (const auto& entry : integerFields) {
        details.*entry.field = wholeNumber(exif, entry.key);
    }
    for (const auto& entry : textFields) {
        details.*entry.field = text(exif, entry.key);
    }
    if (const auto date = text(exif, keys::dateTimeOriginal)) {
        // A malformed date leaves the field empty and the rest of the details stand.
        details.dateTimeOriginal = parseDate(*date);
    }
    // The image part's own size wins over the one the EXIF data states.
    details.imageWidth = wholeNumber(*image, APIKeys::width);
    // Width and height fall back independently of each other.
    if (!details.imageWidth) {
        details.imageWidth = wholeNumber(exif, keys::imageWidth);
    }
    details.imageHeight = wholeNumber(*image, APIKeys::height);
    if (!details.imageHeight) {
        details.imageHeight = wholeNumber(exif, keys::imageHeight);
    }
    return details;
}

std::optional<ImageDetails> ImageDetails::orNilIfEmpty() const
{
    if (*this == ImageDetails{}) {
        return std::nullopt;
    }
    return *this;
}

// With iso 100 and imageWidth 4000 the result is "ImageDetails(iso: 100, imageWidth: 4000)"; unset
// fields are left out, and with none set it is "ImageDetails()".
std::string ImageDetails::description() const
{
    std::string out = "ImageDetails(";
    const auto add = [&out](std::string_view name, const std::string& value) {
        out += out.back() == '(' ? "" : ", ";
        out += name;
        out += ": ";
        out += value;
    };
    for (const auto& entry : numberFields) {
        if (const auto& value = this->*entry.field) {
            // to_string prints a double with six decimals, so 2.8 appears as 2.800000.
            add(entry.name, std::to_string(*value));
        }
    }
    for (const auto& entry : integerFields) {
        if (const auto& value = this->*entry.field) {
            add(entry.name, std::to_string(*value));
        }
    }
    for (const auto& entry : textFields) {
        if (const auto& value = this->*entry.field) {
            add(entry.name, *value);
        }
    }
    if (dateTimeOriginal) {
        // Printed as seconds since the epoch, which does not depend on the time zone.
        add("dateTimeOriginal", std::to_string(std::chrono::system_clock::to_time_t(*dateTimeOriginal)));
    }
    if (imageWidth) {
        add("imageWidth", std::to_string(*imageWidth));
    }
    if (imageHeight) {
        add("imageHeight", std::to_string(*imageHeight));
    }
    return out + ")";
}

} // namespace korvana::business
