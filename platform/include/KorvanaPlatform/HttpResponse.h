#pragma once

#include <KorvanaPlatform/HttpHeaders.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {

/// What the server answered.
struct HttpResponse {
    int statusCode = 0;
    /// The URL that answered (after redirects).
    std::string url;
    /// The fields of the final response (after redirects), in wire order.
    HttpHeaders headers;
    /// The body of a data or upload request; for a download, the body of a
    /// response that was not accepted (a download's accepted body is in the file).
    std::vector<std::uint8_t> body;
    /// The destination a download was written to.
    std::optional<std::filesystem::path> fileURL;
};

} // namespace korvana::platform
