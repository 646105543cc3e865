/*
 * Fetches a JSON document over HTTP, takes an integer size from 1 to 100 out of it and keeps it in
 * a cache shared by the whole process. The client turns the HTTP result into a plain answer, the
 * manager validates that answer and fills the cache, and readers get the cached value or a
 * default. Once a value is cached, further fetches complete at once without a request; a failed
 * fetch leaves the cache as it was, so the next call asks again.
 */
#include <KorvanaSync/transfers/ChunkSizeManager.h>

#include "core/TestHooks.h"

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>

#include <nlohmann/json.hpp>

#include <mutex>

namespace korvana::sync {

namespace {

constexpr ChunkSizeBlockInfo defaultBlockInfo{1, 5};

/// The process-wide cache: level, count and presence are published together.
struct Cache {
    std::mutex mutex;
    // Empty until a fetch succeeds; read and written only under the mutex.
    std::optional<ChunkSizeBlockInfo> value;
};

Cache& cache()
{
    // Built on first use, which the language guarantees happens once even when several threads
    // arrive together.
    static Cache instance;
    return instance;
}

std::optional<ChunkSizeBlockInfo> cachedBlockInfo()
{
    // Returns a copy, so callers work with the value after the lock is released.
    std::lock_guard lock(cache().mutex);
    return cache().value;
}

/// The running request as a cancel handle.
class TaskCancelable final : public common::Cancelable {
public:
    TaskCancelable(std::shared_ptr<platform::HttpSession> session, std::shared_ptr<platform::HttpTask> task)
        : session_(std::move(session)), task_(std::move(task))
    {
    }
    void cancel() override { task_->cancel(); }

private:
    // Held so that the session lives at least as long as this handle.
    std::shared_ptr<platform::HttpSession> session_;
    std::shared_ptr<platform::HttpTask> task_;
};

} // namespace

ChunkSizeManagerClient::ChunkSizeManagerClient(std::optional<std::filesystem::path> caFile)
    : caFile_(std::move(caFile))
{
}

std::shared_ptr<common::Cancelable> ChunkSizeManagerClient::fetchChunkSize(const std::string& url,
                                                                           Completion completion)
{
    platform::HttpSessionConfiguration configuration;
    configuration.caFile = caFile_;
    configuration.httpCookieStorage = nullptr;
    auto session = platform::HttpSession::create(std::move(configuration));
    platform::HttpRequest request;
    request.url = url;
    // The status is not examined: a readable document is used whatever it is.
    request.acceptableStatusCodes = std::nullopt;
    auto queue = platform::DispatchQueue::create("ChunkSizeManagerClient");
    // The completion keeps the session until the answer is in.
    auto task = session->dataRequest(std::move(request), queue,
                                     [session, completion = std::move(completion)](platform::HttpResult result) {
                                         // Carries either an error or the body with its status,
                                         // which is why decodeDocument looks at the error first.
                                         Answer answer;
                                         if (result) {
                                             answer.body = std::move(result->body);
                                             answer.statusCode = result->statusCode;
                                         } else {
                                             answer.error = result.error().message();
                                         }
                                         completion(std::move(answer));
                                     });
    return std::make_shared<TaskCancelable>(std::move(session), std::move(task));
}

ChunkSizeManager::ChunkSizeManager(std::string url, std::shared_ptr<ChunkSizeManagerClientProtocol> client)
    : url_(std::move(url)), client_(std::move(client))
{
}

common::Result<std::int64_t, ChunkSizeError>
ChunkSizeManager::decodeDocument(const ChunkSizeManagerClientProtocol::Answer& answer)
{
    using Kind = ChunkSizeError::Kind;
    if (answer.error) {
        return std::unexpected(ChunkSizeError{Kind::transport, *answer.error});
    }
    if (!answer.body) {
        return std::unexpected(ChunkSizeError{Kind::noData, "The chunk size answer has no body"});
    }
    // Checked before parsing, so an oversized body costs no parsing work.
    if (answer.body->size() > maximumDocumentSize) {
        return std::unexpected(ChunkSizeError{Kind::decoding, "The chunk size document is too large"});
    }
    auto document = platform::parseBoundedJSON(std::span<const std::uint8_t>(*answer.body));
    if (!document) {
        return std::unexpected(ChunkSizeError{Kind::decoding, document.error()});
    }
    // A document that is not an object, such as an array, gets the end iterator and is refused
    // below with the same error as a missing size.
    const auto size = document->is_object() ? document->find("size") : document->end();
    // Only a JSON integer: 7.0 and "7" are refused like a missing size.
    if (!document->is_object() || size == document->end() || !size->is_number_integer()) {
        return std::unexpected(ChunkSizeError{Kind::decoding, "The chunk size document has no integer \"size\""});
    }
    // An unsigned integer beyond the signed range is simply too large.
    const bool tooLarge = size->is_number_unsigned() && size->get<std::uint64_t>() > 100;
    // 101 stands for any unsigned value above 100, so a number too big for int64_t is never
    // converted. A size of 250 becomes 101 and fails the range check, while the message still
    // prints 250 from the document. Negative numbers are converted as they are and fail the lower
    // bound.
    const auto value = tooLarge ? std::int64_t{101} : size->get<std::int64_t>();
    if (value < 1 || value > 100) {
        return std::unexpected(ChunkSizeError{Kind::failedValidation, "Chunk size " + size->dump() + " is refused"});
    }
    return value;
}

std::shared_ptr<common::Cancelable> ChunkSizeManager::fetchChunkSize(std::function<void(FetchResult)> completion) const
{
    if (cachedBlockInfo()) {
        // Runs on the caller's thread before this function returns, and there is no handle to
        // cancel: callers must accept a null result.
        completion({});
        return nullptr;
    }
    // Captures the completion but not the manager, so the answer can be handled after the manager
    // is gone. Fetches started before the first success each send a request, and the last valid
    // answer stays in the cache.
    return client_->fetchChunkSize(url_, [completion = std::move(completion)](
                                             ChunkSizeManagerClientProtocol::Answer answer) {
        auto size = decodeDocument(answer);
        if (!size) {
            completion(std::unexpected(size.error()));
            return;
        }
        {
            // The inner block releases the lock before the completion runs; the mutex is not
            // recursive, so a completion calling currentBlockInfo would otherwise deadlock.
            std::lock_guard lock(cache().mutex);
            cache().value = ChunkSizeBlockInfo{1, *size};
        }
        completion({});
    });
}

ChunkSizeBlockInfo ChunkSizeManager::currentBlockInfo()
{
    // Never waits for a fetch: until one succeeds the result is {1, 5}.
    return cachedBlockInfo().value_or(defaultBlockInfo);
}

void resetChunkSizeCacheForTesting()
{
    std::lock_guard lock(cache().mutex);
    cache().value.reset();
}

} // namespace korvana::sync
