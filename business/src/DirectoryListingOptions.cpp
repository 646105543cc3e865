/*
 * Turns listing choices into the query parameters of a server request, and turns stored or textual
 * values back into those choices. A sort option can come from a raw number or from the settings,
 * where a number outside the known range falls back to the default. queryParameters then combines
 * a listing kind, a sort order and the direction of the type sort into one JSON object, taking the
 * sort key from sortField. The functions keep no state, so they can be called in any order.
 */
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/ItemServices.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <nlohmann/json.hpp>

#include <charconv>

namespace korvana::business::DirectoryListing {

namespace {

/// A decimal integer with an optional leading "+" or "-", nothing else.
std::optional<std::int64_t> decimalInteger(std::string_view text)
{
    // std::from_chars accepts a leading minus but not a plus, so the plus is stripped here: "+7"
    // is parsed as "7".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // "+-1" and a lone "+" are not numbers.
        if (text.empty() || text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must use up the whole text: "12a" stops at the "a" and is refused, as is a number
    // too large for 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Takes the text before the first comma as offset and the text after the last one as amount:
// "0,5,20" gives 0 and 20. Without a comma both searches return npos and the whole text serves as
// both, so "10" gives 10 and 10. An empty side, as in "5,", makes the result empty.
std::optional<Options::Limits> Options::Limits::from(const std::optional<std::string_view>& text)
{
    if (!text) {
        return std::nullopt;
    }
    const auto firstComma = text->find(',');
    const auto lastComma = text->rfind(',');
    const std::string_view offsetText = text->substr(0, firstComma);
    const std::string_view amountText = lastComma == std::string_view::npos ? *text : text->substr(lastComma + 1);
    const auto offset = decimalInteger(offsetText);
    const auto amount = decimalInteger(amountText);
    if (!offset || !amount) {
        return std::nullopt;
    }
    return Limits{*offset, *amount};
}

std::optional<SortOption> sortOptionFromRawValue(std::int64_t rawValue) noexcept
{
    // The bounds cover the six sort orders; checking before the cast keeps other numbers from
    // becoming a SortOption that sortField has no case for.
    if (rawValue < 0 || rawValue > 5) {
        return std::nullopt;
    }
    return static_cast<SortOption>(rawValue);
}

std::int64_t rawValue(SortOption option) noexcept
{
    return static_cast<std::int64_t>(option);
}

std::string_view sortField(SortOption option) noexcept
{
    switch (option) {
    case SortOption::nameAscending:
        return "name";
    case SortOption::nameDescending:
        return "-name";
    case SortOption::dateAscending:
        return "mtime";
    case SortOption::dateDescending:
        return "-mtime";
    case SortOption::sizeAscending:
        return "size";
    case SortOption::sizeDescending:
        return "-size";
    }
    return "name";
}

SortOption sortOptionFromSettings(const settings::SettingsManagerProtocol& settingsManager)
{
    const auto stored = settingsManager.sortOption();
    if (!stored) {
        return defaultSortOption;
    }
    return sortOptionFromRawValue(stored->integerValue()).value_or(defaultSortOption);
}

std::string_view kindName(Kind kind) noexcept
{
    switch (kind) {
    case Kind::basic:
        return "basic";
    case Kind::directoriesOnly:
        return "directoriesOnly";
    case Kind::filesOnly:
        return "filesOnly";
    case Kind::fileMHashOnly:
        return "fileMHashOnly";
    case Kind::full:
        return "full";
    case Kind::search:
        return "search";
    }
    return "full";
}

Kind kindOfMembers(Options::Members members) noexcept
{
    switch (members) {
    case Options::Members::directoriesOnly:
        return Kind::directoriesOnly;
    case Options::Members::filesOnly:
        return Kind::filesOnly;
    case Options::Members::all:
        break;
    }
    return Kind::full;
}

nlohmann::json queryParameters(Kind kind, SortOption sortOption, TypeSortOption typeSortOption)
{
    struct Request {
        std::string_view fields;
        bool sorted = false;
        std::string_view members;
    };
    Request request;
    switch (kind) {
    case Kind::basic:
        request = {APIQuerys::directoryInfo(), true, "none"};
        break;
    case Kind::directoriesOnly:
        request = {APIQuerys::directoryFullListing(), false, "dir"};
        break;
    case Kind::filesOnly:
        request = {APIQuerys::directoryFullListing(), false, "file"};
        break;
    case Kind::fileMHashOnly:
        request = {"members.mhash", true, "file"};
        break;
    case Kind::full:
        request = {APIQuerys::directoryFullListing(), true, "dir,file"};
        break;
    case Kind::search:
        request = {APIQuerys::search(), false, {}};
        break;
    }
    auto parameters = nlohmann::json::object();
    if (!request.fields.empty()) {
        parameters["fields"] = std::string(request.fields);
    }
    if (request.sorted) {
        // The type key comes first, so entries are grouped by type before the chosen order
        // applies: ascending types with dateDescending gives "type,-mtime".
        parameters["sort"] = std::string(typeSortOption == TypeSortOption::ascending ? "type," : "-type,") +
                             std::string(sortField(sortOption));
    }
    if (!request.members.empty()) {
        parameters["members"] = std::string(request.members);
    }
    return parameters;
}

} // namespace korvana::business::DirectoryListing
