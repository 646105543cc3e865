#pragma once

#include <KorvanaPlatform/HttpError.h>
#include <KorvanaPlatform/HttpProgress.h>
#include <KorvanaPlatform/HttpRequest.h>
#include <KorvanaPlatform/HttpResponse.h>
#include <KorvanaPlatform/HttpRetrier.h>
#include <KorvanaPlatform/HttpSessionConfiguration.h>
#include <KorvanaPlatform/HttpTask.h>
#include <KorvanaPlatform/HttpUploadSource.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <span>

namespace korvana::platform {

class DispatchQueue;

namespace detail {
class HttpEngine;
}

using HttpResult = std::expected<HttpResponse, HttpError>;
using HttpCompletion = std::function<void(HttpResult)>;
using HttpProgressHandler = std::function<void(const HttpProgress&)>;

/// How a download's body reaches its destination.
enum class HttpDownloadMode {
    /// Into a private temporary file beside the destination, renamed over it
    /// on success: the destination is replaced whole or not at all.
    replace,
    /// Straight into the existing regular destination from offset 0, opened
    /// without following a symbolic link, without creating and without
    /// truncating it, so that the file keeps its identity. Bytes beyond the
    /// body stay; a failed download leaves the bytes written so far. A
    /// destination naming a file the caller holds open (`openedFilePath`) is
    /// written through a duplicate of that descriptor.
    inPlace,
};

/// Takes the accepted body of a streamed request piece by piece as it
/// arrives. Its calls come one at a time from the session's I/O thread, which
/// waits for them: a sink does brief work per piece and never blocks.
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    /// A new answer begins (each attempt, and after a redirect or an interim
    /// answer): the pieces received before belong to an answer that was
    /// replaced and count for nothing.
    virtual void restart() = 0;
    /// The next bytes of the accepted body. False ends the transfer at once
    /// with `HttpError::Kind::fileError`; the sink knows why.
    virtual bool receive(std::span<const std::uint8_t> bytes) = 0;
};

/// Sends requests on libcurl's multi interface from one I/O thread per session.
///
/// Every request returns a task at once; its completion runs exactly once on
/// the queue the caller passes. Progress handlers run on the main queue, at
/// most every 50 ms and once more when the transfer has finished. A request
/// refused before sending (bad or insecure URL, unreadable upload file, missing
/// download folder) completes the same way, asynchronously.
///
/// Only "https" URLs are sent, and "http" to loopback hosts (127.0.0.0/8, ::1,
/// "localhost"); redirects obey the same rule. TLS verification is always on.
///
/// Destroying the session cancels its unfinished tasks (their completions
/// still run) and stops its thread.
class HttpSession {
    struct PrivateTag {};

public:
    static std::shared_ptr<HttpSession> create(HttpSessionConfiguration configuration,
                                               std::shared_ptr<HttpRetrier> retrier = nullptr);

    HttpSession(PrivateTag, HttpSessionConfiguration configuration, std::shared_ptr<HttpRetrier> retrier);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    const HttpSessionConfiguration& configuration() const noexcept { return configuration_; }

    /// The retry hook asked after failed attempts; null: nothing is retried.
    std::shared_ptr<HttpRetrier> retrier() const;
    void setRetrier(std::shared_ptr<HttpRetrier> retrier);

    /// Sends `request` with its body held in memory; the response carries the body.
    std::shared_ptr<HttpTask> dataRequest(HttpRequest request, std::shared_ptr<DispatchQueue> queue,
                                          HttpCompletion completion, HttpProgressHandler progress = {});

    /// Sends `source` as the body of `request` (its `body` is ignored). A
    /// "Content-Length" is sent; the progress counts bytes sent.
    std::shared_ptr<HttpTask> uploadRequest(HttpRequest request, HttpUploadSource source,
                                            std::shared_ptr<DispatchQueue> queue, HttpCompletion completion,
                                            HttpProgressHandler progress = {});

    /// Receives the body of an accepted response into `destination` (see
    /// `HttpDownloadMode`); the response's `fileURL` is `destination`. In the
    /// `replace` mode the temporary file (0600) is removed on failure or
    /// cancel and an existing destination stays as it was; the destination's
    /// folder must exist. In the `inPlace` mode a destination that is missing,
    /// not a regular file or a symbolic link is refused.
    std::shared_ptr<HttpTask> downloadRequest(HttpRequest request, std::filesystem::path destination,
                                              std::shared_ptr<DispatchQueue> queue, HttpCompletion completion,
                                              HttpProgressHandler progress = {},
                                              HttpDownloadMode mode = HttpDownloadMode::replace);

    /// Receives the body of an accepted response into `sink` as it arrives,
    /// as a download does into its file, with nothing held in memory; the
    /// response carries no body. The body of a response that was not accepted
    /// is kept in the response (up to 1 MiB) and never reaches the sink.
    /// Without a `queue` the completion runs where the transfer ends: on the
    /// session's I/O thread (or, for a request refused before it was sent, on
    /// the caller's thread); it must then be short and never wait, and hand
    /// anything more on to a queue of its own.
    std::shared_ptr<HttpTask> streamRequest(HttpRequest request, std::shared_ptr<HttpBodySink> sink,
                                            std::shared_ptr<DispatchQueue> queue, HttpCompletion completion,
                                            HttpProgressHandler progress = {});

    /// Cancels every unfinished task of the session.
    void cancelAllTasks();

    /// Ready once the session is gone for good: its thread has stopped and
    /// its connections and handles are closed, which may happen on another
    /// thread after the last reference went. Lets a process end in order,
    /// since libcurl and OpenSSL clean up at exit and must not meet a session
    /// that is still closing.
    std::shared_future<void> ended() const { return ended_; }

private:
    const HttpSessionConfiguration configuration_;
    std::shared_ptr<detail::HttpEngine> engine_;
    std::shared_future<void> ended_;
};

} // namespace korvana::platform
