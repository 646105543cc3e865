/*
 * Serves the "file" routes: download, upload, ranged write, delete, thumbnail, content hashes,
 * public link, rotation and truncation. `fileRoutes` picks the handler by path and method. A
 * handler checks its parameters, finds the item through the addressing helpers, lets
 * `state.storage` do the work and turns a storage error into an answer with `fromError`. A
 * download is not read here: `serveFile` only opens the content and sets offset and length, and
 * `writeResponse` later streams it from the descriptor. Public links and picture details live in
 * `ServiceState`, outside the storage.
 */
#include "Routes.h"
#include "ThumbnailImage.h"

#include <fcntl.h>
#include <unistd.h>


#include <array>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace korvana::emulator {
namespace {

const std::string kOctetStream = "application/octet-stream";

// A 1x1 transparent PNG: the thumbnail of every file. The emulator does not
// decode images; the client only needs image bytes back.
constexpr char kThumbnailPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\x0f\0\0\x01\x01\x01\0\x18\xdd\x8d\xb0\0\0\0\0IEND\xae\x42\x60\x82";
// The length is passed explicitly because the bytes contain zeros, at which a plain C string would
// end. The subtraction leaves out the terminator the compiler adds to the literal.
const std::string kThumbnailPng(kThumbnailPngBytes, sizeof(kThumbnailPngBytes) - 1);

// Both ends are inclusive offsets, so the range covers last - first + 1 bytes. `parseRange` fills
// it only when it returns `RangeResult::range`.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// `whole` also stands for a header that is ignored; `unsatisfiable` is a well-formed range that
// selects no byte of the file and becomes a 416.
enum class RangeResult { whole, range, unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Several ranges or a
// malformed header are ignored and the whole file is served, as HTTP allows.
RangeResult parseRange(const std::optional<std::string>& header, std::uint64_t size, ByteRange& out) {
    if (!header) return RangeResult::whole;
    const std::string prefix = "bytes=";
    if (header->compare(0, prefix.size(), prefix) != 0) return RangeResult::whole;
    const std::string rangeText = header->substr(prefix.size());
    if (rangeText.find(',') != std::string::npos) return RangeResult::whole;
    const auto dash = rangeText.find('-');
    if (dash == std::string::npos) return RangeResult::whole;
    const std::string firstText = rangeText.substr(0, dash);
    const std::string lastText = rangeText.substr(dash + 1);
    if (firstText.empty()) {
        const auto suffix = parseInteger<std::uint64_t>(lastText);
        if (!suffix) return RangeResult::whole;
        // This must come before the subtraction below: with a size of 0, `size - 1` would wrap
        // around to a huge offset.
        if (*suffix == 0 || size == 0) return RangeResult::unsatisfiable;
        // The last n bytes: for a file of 10 bytes, "bytes=-3" gives 7 to 9, and "bytes=-50"
        // starts at 0 and gives the whole file, still as a range.
        out.first = *suffix >= size ? 0 : size - *suffix;
        out.last = size - 1;
        return RangeResult::range;
    }
    const auto first = parseInteger<std::uint64_t>(firstText);
    if (!first) return RangeResult::whole;
    // An open end means the last byte. An empty file gets 0 instead of a wrapped value, and the
    // check of `first` against the size then refuses the range.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!lastText.empty()) {
        const auto parsedLast = parseInteger<std::uint64_t>(lastText);
        // A reversed range such as "5-2" counts as malformed, so the whole file is served instead
        // of a 416.
        if (!parsedLast || *parsedLast < *first) return RangeResult::whole;
        // An end past the file is cut back: "bytes=2-100" of 10 bytes becomes 2 to 9.
        last = std::min(last, *parsedLast);
    }
    if (*first >= size) return RangeResult::unsatisfiable;
    out.first = *first;
    out.last = last;
    return RangeResult::range;
}

// Finds the item the request names and refuses a directory with 400. A lookup error passes through
// unchanged, so callers handle both cases with one `fromError`.
StorageResult<StoredItem> addressedFile(const ServiceState& state, const Call& call) {
    auto target = addressedItem(state.storage, call.owner, call.request);
    if (target && target->isDirectory) return std::unexpected(StorageError{400, "Bad Request: not a file"});
    return target;
}

} // namespace

// Serves a stored file whole or by one range; shared with the share-link download.
ApiResponse serveFile(const ServiceState& state, const StoredItem& file, const std::optional<std::string>& rangeHeader) {
    ByteRange range;
    const auto kind = parseRange(rangeHeader, file.size, range);
    if (kind == RangeResult::unsatisfiable) {
        ApiResponse response = errorResponse(416, "Requested Range Not Satisfiable");
        response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", file.size));
        return response;
    }
    // Opened before any success header is set, so missing content can still be answered with a
    // 500. The descriptor goes into a shared `OpenFile`, which the response carries until
    // `writeResponse` has read from it.
    const int fd = ::open(state.storage.blobPath(file.id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errorResponse(500, "Internal Server Error: content missing");
    ApiResponse response;
    response.contentType = kOctetStream;
    response.file = std::make_shared<OpenFile>(fd);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    if (kind == RangeResult::range) {
        response.status = 206;
        response.fileOffset = range.first;
        // Both ends count: 2 to 5 is 4 bytes, announced as "bytes 2-5/10" for a file of 10.
        response.fileLength = range.last - range.first + 1;
        response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, file.size));
    } else {
        response.fileLength = file.size;
    }
    return response;
}

// Answers with the fixed picture and looks at no file; `fileThumbnail` below is the one that
// scales stored content.
ApiResponse thumbnailResponse() {
    ApiResponse response;
    response.contentType = "image/png";
    response.body = kThumbnailPng;
    return response;
}

namespace {

// The thumbnail of a stored PNG or JPEG: "width" pixels wide (100 when not
// given), the height following the picture's aspect. "mode" ("cover" or
// "contain") changes nothing, as no height is asked. Other content, and
// pictures too large to decode, have no thumbnail.
ApiResponse fileThumbnail(const ServiceState& state, const Call& call, const StoredItem& file) {
    constexpr std::uint32_t kDefaultWidth = 100;
    constexpr std::uint32_t kMaxWidth = 4096;
    constexpr std::uint64_t kMaxSourceBytes = 64ull * 1024 * 1024;
    std::uint32_t width = kDefaultWidth;
    if (const auto text = parameter(call.request, "width")) {
        const auto parsed = parseInteger<std::uint32_t>(*text);
        // Zero and anything above the maximum are refused, not clamped, so a client that gets a
        // picture gets the width it asked for.
        if (!parsed || *parsed == 0 || *parsed > kMaxWidth) return errorResponse(400, "Bad Request: invalid width");
        width = *parsed;
    }
    if (const auto mode = parameter(call.request, "mode"); mode && *mode != "cover" && *mode != "contain") {
        return errorResponse(400, "Bad Request: invalid mode " + *mode);
    }
    // Checked before the read, because the whole file is loaded into memory for decoding.
    if (file.size > kMaxSourceBytes) return errorResponse(415, "Unsupported Media Type: the file is too large");
    std::ifstream in(state.storage.blobPath(file.id), std::ios::binary);
    if (!in) return errorResponse(500, "Internal Server Error: content missing");
    std::string content(static_cast<std::size_t>(file.size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // The read can end short of the recorded size. Cutting to the count read keeps the filler
    // zeros out of the decoder.
    content.resize(static_cast<std::size_t>(in.gcount()));
    auto made = scaledThumbnail(content, width);
    if (made.outcome == ThumbnailImage::Outcome::tooLarge) {
        return errorResponse(415, "Unsupported Media Type: the picture is too large");
    }
    if (made.outcome != ThumbnailImage::Outcome::made) {
        return errorResponse(415, "Unsupported Media Type: no thumbnail for this content");
    }
    ApiResponse response;
    response.contentType = "image/png";
    response.body = std::move(made.png);
    return response;
}

// POST and PUT share this; `replaceOnly` is set for PUT and passed on to the storage. All
// parameters, the target directory and the quota are checked before `storeFile`, so a refused
// upload stores nothing. The body file stays the concern of `serveHttp`, which deletes what is
// left of it once the answer is made.
ApiResponse upload(ServiceState& state, const Call& call, bool replaceOnly) {
    const ApiRequest& request = call.request;
    if (!request.bodyFile) return errorResponse(400, "Bad Request: no body");
    const auto name = parameter(request, "name");
    if (!name) return errorResponse(400, "Bad Request: name is required");
    const auto onExistText = parameter(request, "on_exist");
    if (replaceOnly && onExistText) return errorResponse(400, "Bad Request: on_exist is not allowed with PUT");
    const auto onExist = parseOnExist(onExistText);
    if (!onExist) return errorResponse(400, "Bad Request: invalid on_exist " + *onExistText);
    const auto mtime = parseSeconds(request, "mtime");
    if (!mtime) return errorResponse(400, "Bad Request: invalid mtime");
    const auto parent = addressedDirectory(state.storage, call.owner, request, "dir_id", "dir");
    if (!parent) return fromError(parent.error());
    // The whole body counts against the quota, also when it replaces a file.
    std::error_code sizeError;
    const auto bodySize = std::filesystem::file_size(*request.bodyFile, sizeError);
    if (sizeError) return errorResponse(500, "Internal Server Error: cannot read the body");
    if (auto refused = refuseBeyondQuota(state, call.owner, bodySize)) return *refused;
    const auto stored =
        state.storage.storeFile(call.owner, parent->id, *name, *mtime, *onExist, replaceOnly, *request.bodyFile);
    if (!stored) return fromError(stored.error());
    return itemResponse(state.storage, *stored);
}

// Writes the body into an existing file at "offset". The body arrives in one of two forms: in
// memory when `serveHttp` could hold it, otherwise as a temporary file.
ApiResponse patch(ServiceState& state, const Call& call) {
    const ApiRequest& request = call.request;
    if (!request.bodyFile && !request.bodyBytes) return errorResponse(400, "Bad Request: no body");
    const auto offsetText = parameter(request, "offset");
    if (!offsetText) return errorResponse(400, "Bad Request: offset is required");
    const auto offset = parseInteger<std::uint64_t>(*offsetText);
    if (!offset) return errorResponse(400, "Bad Request: invalid offset");
    const auto mtime = parseSeconds(request, "mtime");
    if (!mtime) return errorResponse(400, "Bad Request: invalid mtime");
    const auto target = addressedItem(state.storage, call.owner, request);
    if (!target) return fromError(target.error());
    // Only the bytes past the file's end are new storage.
    std::error_code sizeError;
    // For a body in memory `sizeError` is never touched and stays clear. For a file it must be
    // checked before the size is used, because a failed `file_size` returns the largest possible
    // value.
    const auto bodySize =
        request.bodyBytes ? request.bodyBytes->size() : std::filesystem::file_size(*request.bodyFile, sizeError);
    if (sizeError) return errorResponse(500, "Internal Server Error: cannot read the body");
    const std::uint64_t end = *offset + bodySize;
    // For a file of 10 bytes, 5 bytes at offset 8 end at 13, so 3 count against the quota; at
    // offset 2 they end at 7 and none do. The comparison keeps the unsigned difference from
    // wrapping.
    if (auto refused = refuseBeyondQuota(state, call.owner, end > target->size ? end - target->size : 0)) return *refused;
    // The bytes in memory are a view into a buffer that `serveHttp` reuses for the next ranged
    // write, so nothing may keep the view after this request.
    const auto patched =
        request.bodyBytes ? state.storage.patchFileContent(call.owner, target->id, *offset, *request.bodyBytes, *mtime)
                          : state.storage.patchFile(call.owner, target->id, *offset, *request.bodyFile, *mtime);
    if (!patched) return fromError(patched.error());
    // The client expects no value; an empty object reads as success.
    return jsonResponse(nlohmann::json::object());
}

ApiResponse removeFile(ServiceState& state, const Call& call) {
    const auto target = addressedFile(state, call);
    if (!target) return fromError(target.error());
    const auto removed = state.storage.remove(call.owner, target->id);
    if (!removed) return fromError(removed.error());
    return jsonResponse(nlohmann::json::object());
}

// "level" and "ranges" ("a-b" or "a-": bytes from a, up to b exclusive): the
// file's top node of its content tree, and in "list" the nodes of that level
// whose blocks overlap the range. A level above the top has no nodes.
ApiResponse hash(ServiceState& state, const Call& call) {
    const auto target = addressedFile(state, call);
    if (!target) return fromError(target.error());
    const auto level = parseInteger<unsigned>(parameter(call.request, "level").value_or("0"));
    if (!level) return errorResponse(400, "Bad Request: invalid level");
    const std::string ranges = parameter(call.request, "ranges").value_or("0-");
    const auto dash = ranges.find('-');
    const auto first = parseInteger<std::uint64_t>(ranges.substr(0, dash));
    std::optional<std::uint64_t> last;
    if (dash != std::string::npos && dash + 1 < ranges.size()) last = parseInteger<std::uint64_t>(ranges.substr(dash + 1));
    // "5-" is open and valid, and so is "5-5", which selects nothing. A missing dash, an
    // unreadable number and an end before the start are refused.
    if (!first || dash == std::string::npos || (dash + 1 < ranges.size() && !last) || (last && *last < *first)) {
        return errorResponse(400, "Bad Request: invalid ranges " + ranges);
    }
    const auto tree = state.storage.fileHashTree(*target);
    if (!tree) return errorResponse(500, "Internal Server Error: cannot read content");

    nlohmann::json nodes = nlohmann::json::array();
    if (*level <= tree->top) {
        std::uint64_t span = hashes::kBlockSize;
        // One node of a level covers `kFanOut` nodes of the level below, so the span grows by that
        // factor per level. The check against the top level bounds this loop.
        for (unsigned l = 0; l < *level; ++l) span *= hashes::kFanOut;
        // An empty file is treated as one byte long, so it still has one block, number 0, to
        // report.
        const std::uint64_t size = std::max<std::uint64_t>(target->size, 1);
        const std::uint64_t count = (size + span - 1) / span;
        const std::uint64_t end = std::min(last.value_or(size), size);
        // A range that starts at or past the end gives an empty list, not an error. The second
        // condition lets an empty file through even for "0-0".
        if (*first < end || (*first == 0 && target->size == 0)) {
            const std::uint64_t firstBlock = *first / span;
            // The end is exclusive, so the last byte wanted is end - 1. With a span of 100 and a
            // size of 250 there are 3 blocks; "100-200" gives block 1 alone, and "100-201" gives
            // blocks 1 and 2. The inner maximum keeps an end of 0 from wrapping.
            const std::uint64_t lastBlock = std::min(count - 1, (std::max(end, std::uint64_t{1}) - 1) / span);
            std::vector<std::string> texts;
            if (*level == tree->top) {
                texts = {tree->topHash};
            } else if (*level == 0) {
                // Level 0 is not taken from the tree: its hashes come from the stored content, for
                // the wanted blocks only.
                auto read = hashes::levelZero(state.storage.blobPath(target->id), firstBlock, lastBlock);
                if (!read) return errorResponse(500, "Internal Server Error: cannot read content");
                texts = std::move(*read);
            } else {
                // `levels` starts at level 1, hence the shift by one.
                const auto& stored = tree->levels[*level - 1];
                texts.assign(stored.begin() + static_cast<std::ptrdiff_t>(firstBlock),
                             stored.begin() + static_cast<std::ptrdiff_t>(lastBlock + 1));
            }
            for (std::size_t i = 0; i < texts.size(); ++i) {
                nodes.push_back({{"chash", texts[i]}, {"level", *level}, {"block", firstBlock + i}});
            }
        }
    }
    // "list" is an array of arrays, with one inner array for the single range. It reads [[]] when
    // no node fits.
    return jsonResponse({{"chash", tree->topHash},
                         {"level", tree->top},
                         {"block", 0},
                         {"list", nlohmann::json::array({nodes})}});
}

// Makes a new random code at each call and maps it to the file's id. Earlier codes are left in
// place, so several links can lead to one file.
ApiResponse fileUrl(ServiceState& state, const Call& call) {
    const auto target = addressedFile(state, call);
    if (!target) return fromError(target.error());
    const std::string code = Accounts::randomText(12);
    state.publicLinks[code] = target->id;
    return jsonResponse({{"url", state.origin + "/__emulator/public/" + code}});
}

ApiResponse rotate(ServiceState& state, const Call& call) {
    const auto target = addressedFile(state, call);
    if (!target) return fromError(target.error());
    const auto degrees = parseInteger<int>(parameter(call.request, "degrees").value_or(""));
    // Negative turns and 0 pass too; 0 and 180 change only the modification time.
    if (!degrees || *degrees % 90 != 0) return errorResponse(400, "Bad Request: degrees must be a multiple of 90");
    // The content stays as it is; the rotation shows as a new modification
    // time and, for a quarter turn, swapped picture sizes.
    const auto rotated = state.storage.setMtime(call.owner, target->id, nowSeconds());
    if (!rotated) return fromError(rotated.error());
    nlohmann::json answer = itemJson(state.storage, *rotated);
    if (const auto image = state.imageParts.find(target->id); image != state.imageParts.end()) {
        // -90, 90 and 270 leave a remainder and swap the sizes; 180 does not. The swap is made in
        // the stored entry, so a second quarter turn swaps them back.
        if (*degrees % 180 != 0) {
            // Both values are taken out before either is written. A missing one stays missing on
            // the other side: a part with only "width" 4 ends with only "height" 4.
            const auto swap = [](nlohmann::json& part, const char* a, const char* b) {
                if (!part.is_object()) return;
                nlohmann::json first = part.contains(a) ? part[a] : nlohmann::json();
                nlohmann::json second = part.contains(b) ? part[b] : nlohmann::json();
                part.erase(a);
                part.erase(b);
                if (!second.is_null()) part[a] = std::move(second);
                if (!first.is_null()) part[b] = std::move(first);
            };
            swap(image->second, "width", "height");
            if (image->second.contains("exif")) {
                swap(image->second["exif"], "ImageWidth", "ImageHeight");
                swap(image->second["exif"], "ExifImageWidth", "ExifImageHeight");
            }
        }
        answer["image"] = image->second;
    }
    return jsonResponse(answer);
}

// Sets the file's length to "size". A missing and an unreadable size get the same 400, and both
// parameters are checked before the storage changes anything.
ApiResponse truncateFile(ServiceState& state, const Call& call) {
    const auto target = addressedFile(state, call);
    if (!target) return fromError(target.error());
    const auto sizeText = parameter(call.request, "size");
    const auto size = sizeText ? parseInteger<std::uint64_t>(*sizeText) : std::nullopt;
    if (!size) return errorResponse(400, "Bad Request: size is required");
    const auto mtime = parseSeconds(call.request, "mtime");
    if (!mtime) return errorResponse(400, "Bad Request: invalid mtime");
    const auto truncated = state.storage.truncate(call.owner, target->id, *size, *mtime);
    if (!truncated) return fromError(truncated.error());
    return itemResponse(state.storage, *truncated);
}

} // namespace

// Returns no value when the path is not one of these routes, which leaves the request to the
// caller. An error met by a handler is a real answer and does come back as a value.
std::optional<ApiResponse> fileRoutes(ServiceState& state, const Call& call) {
    const std::string& path = call.request.path;
    const std::string& method = call.request.method;
    if (path == "file") {
        if (method == "GET") {
            const auto target = addressedFile(state, call);
            if (!target) return fromError(target.error());
            return serveFile(state, *target, call.request.range);
        }
        if (method == "POST") return upload(state, call, false);
        if (method == "PUT") return upload(state, call, true);
        if (method == "PATCH") return patch(state, call);
        if (method == "DELETE") return removeFile(state, call);
        return errorResponse(405, "Method Not Allowed: " + method);
    }
    // This route and the two after it stand before the POST check and answer to any method.
    if (path == "file/thumbnail") {
        const auto target = addressedFile(state, call);
        if (!target) return fromError(target.error());
        return fileThumbnail(state, call, *target);
    }
    if (path == "file/hash") return hash(state, call);
    if (path == "file/url") return fileUrl(state, call);
    if (method != "POST") {
        // Reached for any other name under "file/", known or not, so GET of an unknown one gives
        // 405 while POST of it falls through to no value.
        if (path.starts_with("file/")) return errorResponse(405, "Method Not Allowed: " + method);
        return std::nullopt;
    }
    if (path == "file/copy") return transferItem(state, call, true, false);
    if (path == "file/move") return transferItem(state, call, false, false);
    if (path == "file/rename") return renameItem(state, call, false);
    if (path == "file/image/rotate") return rotate(state, call);
    if (path == "file/truncate") return truncateFile(state, call);
    if (path == "file/archive/inflate") return inflateArchive(state, call);
    return std::nullopt;
}

} // namespace korvana::emulator
