#include <KorvanaBackup/ContentInfo.h>

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvana::backup {

namespace {

// The keys in the order they are written.
constexpr std::array<const char*, 4> keys = {"contacts", "videos", "images", "calendars"};

template <class Json>
void encode(Json& json, const ContentInfo& info)
{
    json = Json::object();
    json[keys[0]] = info.contacts;
    json[keys[1]] = info.videos;
    json[keys[2]] = info.images;
    json[keys[3]] = info.calendars;
}

template <class Json>
std::uint64_t decodeValue(const Json& json, const char* key)
{
    // at() reports a missing key (out_of_range 403) and a non-object (type_error 304).
    const Json& value = json.at(key);
    if (value.is_number_unsigned()) {
        return value.template get<std::uint64_t>();
    }
    // A number built in code rather than parsed may be a signed integer;
    // nlohmann's own conversion would also accept booleans and truncate
    // floating-point numbers, which the encoded form does not allow.
    if (value.is_number_integer() && value.template get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.template get<std::int64_t>());
    }
    throw Json::type_error::create(
        302, std::string("value of \"") + key + "\" must be an unsigned integer, but is " + value.dump(), &value);
}

template <class Json>
void decode(const Json& json, ContentInfo& info)
{
    ContentInfo decoded;
    decoded.contacts = decodeValue(json, keys[0]);
    decoded.videos = decodeValue(json, keys[1]);
    decoded.images = decodeValue(json, keys[2]);
    decoded.calendars = decodeValue(json, keys[3]);
    info = decoded;
}

} // namespace

std::uint64_t ContentInfo::overall() const
{
    std::uint64_t sum = 0;
    for (const std::uint64_t value : {contacts, videos, images, calendars}) {
        if (value > std::numeric_limits<std::uint64_t>::max() - sum) {
            throw std::overflow_error("ContentInfo overall exceeds 64 unsigned bits");
        }
        sum += value;
    }
    return sum;
}

void to_json(nlohmann::json& json, const ContentInfo& info)
{
    encode(json, info);
}

void to_json(nlohmann::ordered_json& json, const ContentInfo& info)
{
    encode(json, info);
}

void from_json(const nlohmann::json& json, ContentInfo& info)
{
    decode(json, info);
}

void from_json(const nlohmann::ordered_json& json, ContentInfo& info)
{
    decode(json, info);
}

} // namespace korvana::backup
