/*
 * Decodes the stored list of selective sync items from JSON bytes and builds the error for a
 * service that isn't installed. Decoding is all or nothing: missing, malformed or unexpected data
 * yields one recursive root item instead of a partial list.
 */
#include <KorvanaBusiness/FacadeServices.h>

#include <nlohmann/json.hpp>

namespace korvana::business {

SelectiveSyncItem SelectiveSyncItem::recursiveRoot()
{
    return {"/", true, std::nullopt};
}

std::vector<SelectiveSyncItem> SelectiveSyncItem::from(const std::optional<std::vector<std::uint8_t>>& data)
{
    const std::vector<SelectiveSyncItem> fallback{recursiveRoot()};
    if (!data) {
        return fallback;
    }
    // The stored bytes are read back from the keychain: bound the nesting.
    std::size_t depth = 0;
    // Stays true once set, so the rest of the input is discarded too; returning false from the
    // callback drops values but doesn't stop the parser. Eight nested levels pass, the ninth sets
    // it.
    bool tooDeep = false;
    const auto answer = nlohmann::json::parse(
        data->begin(), data->end(),
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if (event == nlohmann::json::parse_event_t::object_start ||
                event == nlohmann::json::parse_event_t::array_start) {
                tooDeep = tooDeep || ++depth > 8;
            } else if (event == nlohmann::json::parse_event_t::object_end ||
                       event == nlohmann::json::parse_event_t::array_end) {
                --depth;
            }
            return !tooDeep;
        },
        false);
    // With exceptions turned off, malformed input gives a discarded value, which isn't an array.
    // An empty array is valid and returns an empty list, not the fallback.
    if (tooDeep || !answer.is_array()) {
        return fallback;
    }
    std::vector<SelectiveSyncItem> items;
    for (const auto& element : answer) {
        if (!element.is_object()) {
            return fallback;
        }
        const auto path = element.find("path");
        const auto recursive = element.find("isRecursive");
        if (path == element.end() || !path->is_string() || recursive == element.end() || !recursive->is_boolean()) {
            return fallback;
        }
        SelectiveSyncItem item{path->get<std::string>(), recursive->get<bool>(), std::nullopt};
        // A missing or null identifier is accepted; any other value that isn't a string rejects
        // the whole list.
        if (const auto remote = element.find("remoteIdentifier"); remote != element.end() && !remote->is_null()) {
            if (!remote->is_string()) {
                return fallback;
            }
            item.remoteIdentifier = remote->get<std::string>();
        }
        items.push_back(std::move(item));
    }
    return items;
}

BusinessError missingService(const char* name)
{
    return BusinessError::dependency(std::string("no ") + name + " is installed");
}

} // namespace korvana::business
