/*
 * Converts between filesystem paths and file URLs, refusing a URL it cannot map to a plain
 * absolute path. filePath() checks scheme, host and query on the raw text, then decodes, then
 * checks the result.
 */
#include <KorvanaCommon/FileURL.h>

#include <KorvanaPlatform/HttpPercentEncoding.h>

namespace korvana::common {

std::string fileURL(const std::filesystem::path& absolutePath, bool isDirectory)
{
    std::string path = absolutePath.string();
    // An empty path becomes "/", and an existing slash is not doubled.
    if (isDirectory && (path.empty() || path.back() != '/')) {
        path += '/';
    }
    return "file://" + platform::percentEncode(path, "/");
}

std::optional<std::filesystem::path> filePath(std::string_view url)
{
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < scheme.size(); ++index) {
        const char c = url[index];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[index]) {
            return std::nullopt;
        }
    }
    std::string_view rest = url.substr(scheme.size());
    if (rest.starts_with("localhost/")) {
        rest.remove_prefix(std::string_view("localhost").size());
    }
    if (!rest.starts_with('/') || rest.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    auto decoded = platform::percentDecode(rest);
    if (!decoded || decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    while (decoded->size() > 1 && decoded->back() == '/') {
        decoded->pop_back();
    }
    std::filesystem::path path(*decoded);
    // Checked after decoding, so "%2e%2e" is refused just like "..".
    for (const auto& component : path) {
        if (component == "." || component == "..") {
            return std::nullopt;
        }
    }
    return path;
}

} // namespace korvana::common
