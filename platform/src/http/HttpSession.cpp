/*
 * Turns each request into a transfer, checks it and hands it to the session's engine. The URL, the
 * headers and any files are dealt with on the caller's thread, before the engine sees the
 * transfer. A request that fails a check never reaches the engine: its error is delivered through
 * the transfer, and the caller still gets a task. Descriptors opened here are stored in the
 * transfer, which owns them from then on.
 */
#include "AsciiText.h"
#include "HttpEngine.h"
#include "HttpTransfer.h"
#include "UrlPolicy.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/OpenedFilePath.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::platform {

namespace {

using detail::HttpTransfer;

std::optional<HttpError> checkHeaders(const HttpHeaders& headers)
{
    for (const auto& [name, value] : headers) {
        // The explicit length keeps the characters after the NUL in the set; a plain literal would
        // end there.
        const bool badName = name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos;
        // A line break in a value would end the field early and let the rest pass as another
        // header line.
        const bool badValue = detail::containsLineBreakOrNul(value);
        if (badName || badValue) {
            return HttpError(HttpError::Kind::other, "A header field has an invalid name or value.");
        }
    }
    return std::nullopt;
}

HttpError fileError(std::string_view what, const std::filesystem::path& path, int error)
{
    // Callers pass errno as an argument, so it is read before the formatting here can change it.
    return HttpError(HttpError::Kind::fileError, fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

/// A descriptor of its own for reading an upload's body. A file the caller
/// holds open for reading ("/proc/self/fd/N") is read through a copy of that
/// descriptor: the body is read at offsets, never through the shared
/// position, and opening the name again would walk procfs on every request.
/// Any other path, or a descriptor that cannot be read from, is opened by
/// its name. -1 with errno set when neither works.
int openForReading(const std::filesystem::path& path)
{
    if (const auto held = openedFileDescriptor(path)) {
        const int flags = ::fcntl(*held, F_GETFL);
        // Descriptors open for both reading and writing pass as well. One that is closed makes
        // fcntl return -1 and falls through to opening by name.
        if (flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY) {
            // The copy gets close-on-exec in the same call, so a child process started by another
            // thread at that moment cannot inherit it. If copying fails, the -1 goes back as it is
            // and the name is not tried.
            return ::fcntl(*held, F_DUPFD_CLOEXEC, 0);
        }
    }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::shared_ptr<HttpTask> refuse(const std::shared_ptr<HttpTransfer>& transfer, HttpError error)
{
    // The callers get here before they set the engine or submit, so this is the only outcome the
    // request gets from this code.
    transfer->deliver(std::unexpected(std::move(error)));
    return std::make_shared<HttpTask>(transfer);
}

/// The checks every request passes before it reaches the engine.
std::optional<HttpError> admit(HttpTransfer& transfer)
{
    auto check = detail::checkUrl(transfer.request.url);
    if (check.refusal) {
        return check.refusal;
    }
    // What the check found out stays with the transfer; the engine keeps its queues of waiting
    // transfers by origin.
    transfer.loopback = check.loopback;
    transfer.origin = std::move(check.origin);
    transfer.parsedUrl = std::move(check.parsed);
    return checkHeaders(transfer.request.headers);
}

std::shared_ptr<HttpTransfer> makeTransfer(HttpTask::Kind kind, HttpRequest request,
                                           std::shared_ptr<DispatchQueue> queue, HttpCompletion completion,
                                           HttpProgressHandler progress)
{
    // No queue means the main queue here. streamRequest() does not use this helper, because there
    // a missing queue has a meaning of its own.
    if (!queue) {
        queue = DispatchQueue::main();
    }
    return std::make_shared<HttpTransfer>(kind, std::move(request), std::move(queue), std::move(completion),
                                          std::move(progress));
}

} // namespace

std::shared_ptr<HttpSession> HttpSession::create(HttpSessionConfiguration configuration,
                                                 std::shared_ptr<HttpRetrier> retrier)
{
    return std::make_shared<HttpSession>(PrivateTag{}, std::move(configuration), std::move(retrier));
}

// The engine is built from the member, since the parameter has been moved from by then. This
// depends on configuration_ being declared before engine_, and engine_ before ended_, because
// members are initialized in the order of their declaration.
HttpSession::HttpSession(PrivateTag, HttpSessionConfiguration configuration, std::shared_ptr<HttpRetrier> retrier)
    : configuration_(std::move(configuration))
    , engine_(std::make_shared<detail::HttpEngine>(configuration_))
    , ended_(engine_->ended())
{
    // Set before the I/O thread starts, so that no transfer can run without the retrier.
    engine_->setRetrier(std::move(retrier));
    engine_->start();
}

// The engine is held by a shared pointer, so releasing it here need not destroy it; the explicit
// call ends the work whoever else still holds it.
HttpSession::~HttpSession() { engine_->shutdown(); }

std::shared_ptr<HttpRetrier> HttpSession::retrier() const { return engine_->retrier(); }

void HttpSession::setRetrier(std::shared_ptr<HttpRetrier> retrier) { engine_->setRetrier(std::move(retrier)); }

void HttpSession::cancelAllTasks() { engine_->cancelAll(); }

std::shared_ptr<HttpTask> HttpSession::dataRequest(HttpRequest request, std::shared_ptr<DispatchQueue> queue,
                                                   HttpCompletion completion, HttpProgressHandler progress)
{
    auto transfer = makeTransfer(HttpTask::Kind::data, std::move(request), std::move(queue), std::move(completion),
                                 std::move(progress));
    if (auto refusal = admit(*transfer)) {
        return refuse(transfer, std::move(*refusal));
    }
    // Everything the transfer needs must be set before submit(), as the I/O thread may start on it
    // at once. The same order holds in the other request methods.
    transfer->engine = engine_;
    engine_->submit(transfer);
    return std::make_shared<HttpTask>(transfer);
}

std::shared_ptr<HttpTask> HttpSession::streamRequest(HttpRequest request, std::shared_ptr<HttpBodySink> sink,
                                                     std::shared_ptr<DispatchQueue> queue, HttpCompletion completion,
                                                     HttpProgressHandler progress)
{
    // No queue: the completion is taken where the transfer ends, without a
    // hop to a queue between.
    auto transfer = std::make_shared<HttpTransfer>(HttpTask::Kind::download, std::move(request), std::move(queue),
                                                   std::move(completion), std::move(progress));
    if (auto refusal = admit(*transfer)) {
        return refuse(transfer, std::move(*refusal));
    }
    // Checked after admit(), so a bad URL or header is reported ahead of a missing receiver.
    if (!sink) {
        return refuse(transfer, HttpError(HttpError::Kind::fileError, "The streamed request has no receiver."));
    }
    transfer->sink = std::move(sink);
    transfer->engine = engine_;
    engine_->submit(transfer);
    return std::make_shared<HttpTask>(transfer);
}

std::shared_ptr<HttpTask> HttpSession::uploadRequest(HttpRequest request, HttpUploadSource source,
                                                     std::shared_ptr<DispatchQueue> queue, HttpCompletion completion,
                                                     HttpProgressHandler progress)
{
    // The body of an upload comes from the source alone; one set on the request is dropped.
    request.body.clear();
    auto transfer = makeTransfer(HttpTask::Kind::upload, std::move(request), std::move(queue), std::move(completion),
                                 std::move(progress));
    if (auto refusal = admit(*transfer)) {
        return refuse(transfer, std::move(*refusal));
    }
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source.payload)) {
        // The size is taken before the move, which leaves the source vector without its bytes.
        transfer->uploadSize = bytes->size();
        transfer->uploadBytes = std::move(*bytes);
    } else {
        const auto& file = std::get<HttpUploadSource::File>(source.payload);
        const int fd = openForReading(file.path);
        if (fd < 0) {
            return refuse(transfer, fileError("Cannot open the upload file", file.path, errno));
        }
        // Stored ahead of the checks below, so that their early returns need not close it.
        transfer->uploadFd = fd; // closed by the transfer from here on
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            return refuse(transfer, fileError("Cannot read the upload file", file.path, errno));
        }
        // The size used below is meaningful for a regular file, and only such a file can be relied
        // on for reads at offsets.
        if (!S_ISREG(status.st_mode)) {
            return refuse(transfer, fileError("Cannot upload", file.path, EISDIR));
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        // The offset is tested first, so the subtraction cannot wrap, and adding offset and
        // length, which could overflow, is avoided. In a file of 100 bytes, offset 90 with length
        // 20 is refused because 20 exceeds the 10 left. An offset equal to the size passes and
        // gives an empty body.
        if (file.offset > size || (file.length && *file.length > size - file.offset)) {
            return refuse(transfer,
                          HttpError(HttpError::Kind::fileError,
                                    fmt::format("The range to upload lies beyond the end of {}", file.path.string())));
        }
        transfer->uploadStart = file.offset;
        // Without a length the range runs to the end: offset 90 of 100 bytes gives 10.
        transfer->uploadSize = file.length.value_or(size - file.offset);
    }
    transfer->engine = engine_;
    engine_->submit(transfer);
    return std::make_shared<HttpTask>(transfer);
}

std::shared_ptr<HttpTask> HttpSession::downloadRequest(HttpRequest request, std::filesystem::path destination,
                                                       std::shared_ptr<DispatchQueue> queue, HttpCompletion completion,
                                                       HttpProgressHandler progress, HttpDownloadMode mode)
{
    auto transfer = makeTransfer(HttpTask::Kind::download, std::move(request), std::move(queue),
                                 std::move(completion), std::move(progress));
    if (auto refusal = admit(*transfer)) {
        return refuse(transfer, std::move(*refusal));
    }
    // A path ending in a slash has no file name and is refused here.
    if (destination.empty() || !destination.has_filename()) {
        return refuse(transfer, HttpError(HttpError::Kind::fileError, "The download has no destination file name."));
    }
    if (mode == HttpDownloadMode::inPlace) {
        // A file the caller holds open is written through its descriptor,
        // never reached again through a folder.
        const auto held = openedFileDescriptor(destination);
        // A path must name an existing file, as O_CREAT is absent, and its last part must not be a
        // symbolic link. Without O_TRUNC the old content is still there after opening.
        const int fd = held ? ::fcntl(*held, F_DUPFD_CLOEXEC, 0)
                            : ::open(destination.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return refuse(transfer, fileError("Cannot open the download destination", destination, errno));
        }
        transfer->tempFd = fd; // closed by the transfer from here on
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            return refuse(transfer, fileError("Cannot read the download destination", destination, errno));
        }
        // The check looks at the open descriptor, not at the path, so it concerns the very file
        // that will be written.
        if (!S_ISREG(status.st_mode)) {
            return refuse(transfer, fileError("Cannot download into", destination, EINVAL));
        }
        // In this mode tempFd is the destination itself and no temporary path is set, so there is
        // nothing to rename.
        transfer->inPlace = true;
        transfer->destination = std::move(destination);
        transfer->engine = engine_;
        engine_->submit(transfer);
        return std::make_shared<HttpTask>(transfer);
    }
    // With an error code the call does not throw. A destination that does not exist yet counts as
    // no directory, and the request goes on.
    std::error_code error;
    if (std::filesystem::is_directory(destination, error)) {
        return refuse(transfer, fileError("Cannot replace", destination, EISDIR));
    }
    // The body goes into a private file beside the destination, so that the
    // final rename stays on one file system and nothing half-written ever
    // carries the destination's name.
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    // For a/file.zip this gives a/.file.zip.download-XXXXXX. The string must be writable, because
    // mkostemp() puts the characters it chose in place of the six X.
    std::string pattern = (folder / ("." + destination.filename().string() + ".download-XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC); // created 0600
    if (fd < 0) {
        return refuse(transfer, fileError("Cannot create the download file in", folder, errno));
    }
    transfer->tempFd = fd;
    // By now the pattern holds the real name of the file just created.
    transfer->tempPath = pattern;
    transfer->destination = std::move(destination);
    transfer->engine = engine_;
    engine_->submit(transfer);
    return std::make_shared<HttpTask>(transfer);
}

} // namespace korvana::platform
