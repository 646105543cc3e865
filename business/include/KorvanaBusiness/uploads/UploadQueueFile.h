#pragma once

// "upload.queue": the upload queue of one account, in the account's upload
// folder beside the uploads' data files.
//
// UTF-8 JSON, one top-level array alternating a priority's raw value (0, 10,
// 20) and the array of that priority's packages in queue order; a queue
// written here always carries all three priorities. Dates are seconds since
// 2001-01-01 00:00:00 UTC; package identifiers are upper-case UUIDs. Readers
// accept the pairs in any order; a priority given twice keeps its last list.

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/ItemExistBehavior.h>
#include <KorvanaBusiness/SmallTypes.h>
#include <KorvanaBusiness/uploads/UploadItem.h>
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include <KorvanaCommon/Result.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::business {

/// The stored fields of one upload package, as "upload.queue" keeps them.
/// The package makes one to be saved and is made again from one on reading.
struct UploadPackageRecord {
    std::string label;
    std::optional<std::map<std::string, std::string>> userInfo;
    /// Saved without `skipQuotaCheck`.
    UploadOptions options;
    /// The modification date given to the uploaded files ("modDate").
    std::chrono::system_clock::time_point uploadModificationDate;
    std::chrono::system_clock::time_point created;
    /// By identifier when both were stored.
    StringIdentifierOrPath parentDirectory;
    /// Never empty in a record read from a file.
    std::vector<std::shared_ptr<UploadItem>> items;
    Identifier<UUID> identifier;
    ItemExistBehavior onExist = ItemExistBehavior::error;
    std::optional<std::uint64_t> chunkSize;
    /// The text of a custom token scope, stored only for such a scope. It
    /// stands in the clear in the file, which is private to the user (0600 in
    /// a 0700 folder) and never logged.
    std::optional<std::string> customAccessToken;
};

/// One priority's packages in queue order.
using UploadQueueFileContents = std::vector<std::pair<UploadPriority, std::vector<UploadPackageRecord>>>;

/// The file's text for the given lists, in the given order.
std::string encodeUploadQueueFile(const UploadQueueFileContents& contents);

/// Reads a file's text: every priority that appears (the last list of a
/// priority given twice), in the order of first appearance. Fails as a whole
/// with a clear error when any part does not decode: malformed or too deeply
/// nested JSON, an odd-length top level, a priority other than 0, 10, 20, a
/// package without items or without a parent, an unknown status or error
/// code. Items take their upload folder from `provider`; without one every
/// item fails to decode.
common::Result<UploadQueueFileContents, BusinessError> decodeUploadQueueFile(std::string_view text,
                                                                             const UploadDirectoryProvider* provider);

/// The largest "upload.queue" that is read; a larger file counts as damaged.
inline constexpr std::uintmax_t maximumUploadQueueFileSize = 64ULL * 1024 * 1024;

/// Reads the account's queue file. No file: empty contents. A file that
/// cannot be read, is too large or does not decode is moved aside to
/// "upload.queue.corrupt" in the same folder (replacing an older one), the
/// error is logged and returned; the data files beside it stay untouched.
common::Result<UploadQueueFileContents, BusinessError> readUploadQueueFile(const std::filesystem::path& file,
                                                                           const UploadDirectoryProvider* provider);

/// The one writer of an account's queue file. Each save writes a fresh
/// snapshot to a private temporary file (0600, in the folder made 0700),
/// flushes it and renames it over the file, so a reader or a crash sees the
/// old or the new queue, never a part; an empty snapshot removes the file.
///
/// `save` runs on the calling thread. A save asked while another thread
/// writes returns at once and is folded into a further write that the
/// writing thread makes with a snapshot taken after it, so the file always
/// ends with the latest state and writes never overlap.
class UploadQueueFileWriter {
public:
    /// Gives the lists to write; called by the writing thread, once per write.
    using Snapshot = std::function<UploadQueueFileContents()>;

    explicit UploadQueueFileWriter(std::filesystem::path file);

    const std::filesystem::path& file() const noexcept { return file_; }

    /// Writes the snapshot now, or folds into the running write. Returns the
    /// error of the last write this call made (success when it folded).
    common::Result<void, BusinessError> save(const Snapshot& snapshot);

    /// Writes made so far (removals included).
    std::uint64_t writeCount() const;
    /// Bytes written to the file so far.
    std::uint64_t bytesWritten() const;

private:
    /// The file's text for `contents`, with the text of each package kept
    /// from the write before when nothing the file holds of it has changed
    /// since (its items' revisions, its options and token): most packages of
    /// a queue wait or have finished, and a queue that keeps its finished
    /// uploads would otherwise encode every one of them again at every write.
    /// Used by the writing thread only.
    std::string encode(const UploadQueueFileContents& contents);

    struct KeptPackage {
        std::uint64_t revision = 0;
        std::int64_t options = 0;
        std::optional<std::string> customAccessToken;
        std::string text;
    };

    const std::filesystem::path file_;
    /// The text of every package of the last write, by identifier.
    std::map<std::array<std::uint8_t, 16>, KeptPackage> packages_;
    /// The length of the last text made.
    std::size_t lastTextSize_ = 0;
    mutable std::mutex mutex_;
    bool writing_ = false;
    bool pending_ = false;
    std::uint64_t writeCount_ = 0;
    std::uint64_t bytesWritten_ = 0;
};

} // namespace korvana::business
