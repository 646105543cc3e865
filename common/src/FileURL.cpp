/*
 * Turns absolute paths into file URLs and back, percent-encoding one way and decoding the other;
 * the way back drops trailing slashes, so the directory mark is lost.
 */
#include <KorvanaCommon/FileURL.h>

#include <KorvanaPlatform/HttpPercentEncoding.h>

namespace korvana::common {

std::string fileURL(std::string_view absolutePath, bool isDirectory)
{
    std::string url = "file://" + platform::percentEncode(absolutePath, "/!$&'()*+,;=:@");
    if (isDirectory && !url.ends_with('/')) {
        url += '/';
    }
    return url;
}

std::optional<std::string> pathOfFileURL(std::string_view url)
{
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme) {
        return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    if (url.starts_with("localhost/")) {
        // Nine characters are "localhost" alone, so the path keeps its leading slash.
        url.remove_prefix(9);
    }
    // Cut before decoding, so an encoded %3F or %23 stays part of the path.
    url = url.substr(0, url.find_first_of("?#"));
    if (!url.starts_with('/')) {
        return std::nullopt;
    }
    auto path = platform::percentDecode(url);
    if (!path || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    while (path->size() > 1 && path->ends_with('/')) {
        path->pop_back();
    }
    return path;
}

} // namespace korvana::common
