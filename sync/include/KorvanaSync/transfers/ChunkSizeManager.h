#pragma once

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

/// The block geometry of partial transfers: the block level compared and
/// transferred, and the most consecutive blocks one ranged request covers.
struct ChunkSizeBlockInfo {
    std::uint64_t blockLevel = 1;
    std::int64_t blockCount = 5;

    friend bool operator==(const ChunkSizeBlockInfo&, const ChunkSizeBlockInfo&) = default;
};

/// Why a chunk-size fetch failed.
struct ChunkSizeError {
    enum class Kind {
        /// The request itself failed (no connection, time-out, cancelled).
        transport,
        /// The answer carried no body at all.
        noData,
        /// The body is not a JSON object with an integer "size" (or too large).
        decoding,
        /// The size lies outside 1 to 100.
        failedValidation,
    };
    Kind kind;
    std::string message;
};

/// Fetches the chunk-size document: a plain unauthenticated GET whose answer
/// (any status) comes back as a body, or an error text.
class ChunkSizeManagerClientProtocol {
public:
    struct Answer {
        std::optional<std::vector<std::uint8_t>> body;
        std::optional<int> statusCode;
        std::optional<std::string> error;
    };
    using Completion = std::function<void(Answer)>;

    virtual ~ChunkSizeManagerClientProtocol() = default;
    /// Starts the fetch; the completion runs once, on a thread of the client's.
    virtual std::shared_ptr<common::Cancelable> fetchChunkSize(const std::string& url, Completion completion) = 0;

protected:
    ChunkSizeManagerClientProtocol() = default;
    ChunkSizeManagerClientProtocol(const ChunkSizeManagerClientProtocol&) = default;
    ChunkSizeManagerClientProtocol& operator=(const ChunkSizeManagerClientProtocol&) = default;
};

/// The default client: the platform's HTTP session (TLS verified), trusting
/// `caFile` in addition when one is given (tests point it at the emulator's).
class ChunkSizeManagerClient final : public ChunkSizeManagerClientProtocol {
public:
    explicit ChunkSizeManagerClient(std::optional<std::filesystem::path> caFile = std::nullopt);
    std::shared_ptr<common::Cancelable> fetchChunkSize(const std::string& url, Completion completion) override;

private:
    std::optional<std::filesystem::path> caFile_;
};

/// The chunk-size policy. The service's document {"size": n} allows ranged
/// requests of n MiB (1 ≤ n ≤ 100). The last accepted value is kept once per
/// process; until one is fetched (or after failed fetches) the default
/// geometry (level 1, 5 blocks) applies.
class ChunkSizeManager {
public:
    using FetchResult = common::Result<void, ChunkSizeError>;

    /// The largest body read as a chunk-size document.
    static constexpr std::size_t maximumDocumentSize = 4096;

    ChunkSizeManager(std::string url, std::shared_ptr<ChunkSizeManagerClientProtocol> client);

    /// With a value cached: completes at once on the caller's thread and
    /// returns no handle. Otherwise fetches the document, caches an accepted
    /// size and then completes (on the client's thread); a failure leaves the
    /// cache as it was.
    std::shared_ptr<common::Cancelable> fetchChunkSize(std::function<void(FetchResult)> completion) const;

    /// The cached geometry, or the default one.
    static ChunkSizeBlockInfo currentBlockInfo();
    /// The accepted size in a document, or why it is refused.
    static common::Result<std::int64_t, ChunkSizeError> decodeDocument(const ChunkSizeManagerClientProtocol::Answer& answer);

private:
    std::string url_;
    std::shared_ptr<ChunkSizeManagerClientProtocol> client_;
};

} // namespace korvana::sync
