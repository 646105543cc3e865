/*
 * Converts a property list of licence acknowledgments into one HTML string. The file is read whole
 * into memory, parsed with libplist, and its PreferenceSpecifiers array is walked in order to
 * build the body, which is then wrapped and followed by a fixed style element. Each step that
 * fails returns an error whose kind names the stage, so later steps can rely on the checks before
 * them. The parsed tree has a single owner, and the nodes and text views taken from it are
 * borrowed.
 */
#include <KorvanaCommon/AcknowledgmentsPlistToHTML.h>

#include <plist/plist.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvana::common {

AcknowledgmentsError::AcknowledgmentsError(Kind kind, std::string message)
    : kind_(kind)
    , message_(std::move(message))
{
}

namespace {

// Follows the closing body tag: 17 lines, 267 characters, no final line feed.
constexpr std::string_view styleElement =
    "<style> html, body { font-family: Calibri, \"PT Sans\", sans-serif; padding: 15px; }\n"
    "\tol {\n"
    "\t\tpadding-left: 15px;\n"
    "\t}\n"
    "\tli {\n"
    "\t\tfont-size: 16px;\n"
    "\t}\n"
    "\t@media (prefers-color-scheme: dark) {\n"
    "\t\tbody {\n"
    "\t\t\tbackground: #333;\n"
    "\t\t\tcolor: #fff;\n"
    "\t\t}\n"
    "\t\ta {\n"
    "\t\t\tcolor:#999;\n"
    "\t\t}\n"
    "\t}\n"
    "</style>";
// Ties the count to the text: an edit to the style that changes its length stops the build until
// the number is updated.
static_assert(styleElement.size() == 267);

// Lets a unique_ptr free the whole tree on every return path. Only the root may be held this way,
// since freeing it also frees its child nodes.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

using Error = AcknowledgmentsError;

std::expected<std::string, Error> readFile(const std::filesystem::path& path)
{
    std::error_code ec;
    // Follows symbolic links, so a dangling link counts as not found.
    const auto status = std::filesystem::status(path, ec);
    // Tested before ec, because a missing file sets ec as well and would otherwise be reported as
    // unreadable.
    if (status.type() == std::filesystem::file_type::not_found) {
        return std::unexpected(Error(Error::Kind::fileNotFound, "file not found: " + path.string()));
    }
    if (ec) {
        return std::unexpected(
            Error(Error::Kind::unreadable, "cannot read file: " + path.string() + ": " + ec.message()));
    }
    // Turns away directories, pipes and devices before opening; opening a pipe could block.
    if (!std::filesystem::is_regular_file(status)) {
        return std::unexpected(Error(Error::Kind::unreadable, "not a regular file: " + path.string()));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(Error(Error::Kind::unreadable,
            "cannot read file: " + path.string() + ": " + std::generic_category().message(errno)));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::unexpected(Error(Error::Kind::unreadable, "cannot read file: " + path.string()));
    }
    // The property-list reader takes a 32-bit length.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Error(Error::Kind::unreadable, "file too large: " + path.string()));
    }
    return bytes;
}

// The text of a string node, or none for any other node.
std::optional<std::string_view> textOf(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    // An empty view still counts as a string, so the caller writes an empty element instead of
    // leaving it out.
    if (text == nullptr) {
        return std::string_view();
    }
    return std::string_view(text, static_cast<std::size_t>(length));
}

// Turns "a\n\nb" into "a<br><br>b"; all other characters, carriage returns included, are copied
// unchanged.
std::string replaceLineFeeds(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            result += "<br>";
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace

std::expected<std::string, AcknowledgmentsError> AcknowledgmentsPlistToHTML::transform(
    const std::filesystem::path& from)
{
    auto bytes = readFile(from);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }

    plist_t parsed = nullptr;
    // An empty file skips the parser and leaves parsed null, so it ends in the same error as
    // malformed data.
    if (!bytes->empty()) {
        // The cast loses nothing, because readFile refuses sizes beyond 32 bits. Failure is
        // recognised by the null root below.
        plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &parsed);
    }
    const PlistPtr root(parsed);
    if (!root) {
        return std::unexpected(Error(Error::Kind::notAPropertyList, "not a property list: " + from.string()));
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        return std::unexpected(Error(Error::Kind::rootNotDictionary, "root is not a dictionary"));
    }
    // Borrowed from root, as are the entries below; none of them may be freed here.
    plist_t specifiers = plist_dict_get_item(root.get(), "PreferenceSpecifiers");
    if (specifiers == nullptr || plist_get_node_type(specifiers) != PLIST_ARRAY) {
        return std::unexpected(
            Error(Error::Kind::missingSpecifiers, "PreferenceSpecifiers is missing or not an array"));
    }

    std::string body;
    const std::uint32_t count = plist_array_get_size(specifiers);
    for (std::uint32_t i = 0; i < count; ++i) {
        plist_t entry = plist_array_get_item(specifiers, i);
        if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) {
            continue;
        }
        // A missing key yields a null node, which textOf turns into none, so each of the three
        // parts is optional.
        if (const auto title = textOf(plist_dict_get_item(entry, "Title"))) {
            body.append("<h1>").append(*title).append("</h1>");
        }
        if (const auto license = textOf(plist_dict_get_item(entry, "License"))) {
            body.append("<h3>").append(*license).append("</h3>");
        }
        if (const auto footer = textOf(plist_dict_get_item(entry, "FooterText"))) {
            body.append("<p>").append(replaceLineFeeds(*footer)).append("</p>");
        }
        // Written for every dictionary, even one with no texts. Title "A" with footer "x\ny" gives
        // "<h1>A</h1><p>x<br>y</p><br>".
        body.append("<br>");
    }

    std::string html;
    // 13 is the length of the opening and closing body tags, 6 + 7.
    html.reserve(body.size() + 13 + styleElement.size());
    html.append("<body>").append(body).append("</body>").append(styleElement);
    return html;
}

std::string AcknowledgmentsPlistToHTML::transformPlistFile(const std::filesystem::path& from)
{
    auto html = transform(from);
    // An empty string can only mean failure: even an empty array yields 280 characters, 13 for the
    // tags and 267 for the style.
    return html ? std::move(*html) : std::string();
}

} // namespace korvana::common
