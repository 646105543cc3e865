#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvana::api {

/// A dynamically typed value: text, number, boolean, array, dictionary or the
/// null object.
using JSONValue = nlohmann::json;
/// A string-keyed dictionary of JSON values (a JSON object).
using JSONObject = nlohmann::json;
/// A list of dictionaries (the "object list" result type).
using JSONObjectList = std::vector<nlohmann::json>;
/// The parameters of a request: a JSON object whose entries are the parameters.
using Parameters = nlohmann::json;
/// Raw bytes (the "bytes" result type and request bodies).
using Bytes = std::vector<std::uint8_t>;
/// The empty result of calls that answer nothing worth reading.
struct EmptyResult {
    bool operator==(const EmptyResult&) const = default;
};
/// The local file a download was written to (the "file URL" result type).
using FileURL = std::filesystem::path;

} // namespace korvana::api
