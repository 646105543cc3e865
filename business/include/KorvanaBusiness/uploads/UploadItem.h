#pragma once

// One file of an upload package: its data file in the account's upload
// folder, the name it gets on the server, its own status and byte counts.

#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaCommon/ThreadSafe.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// What stored items ask of their upload manager when they are read: the
/// signed-in account's upload folder, none while nobody is signed in. The
/// upload manager's package delegate is one.
class UploadDirectoryProvider {
public:
    virtual ~UploadDirectoryProvider() = default;
    virtual std::optional<std::filesystem::path> fileUploadDirectoryURL() const = 0;
};

/// Where an item hands its data file when it completes or is cancelled,
/// instead of removing the file at once. An upload manager that saves its
/// queue removes the file only once a write of "upload.queue" recording the
/// item's end has reached the disk: a process that ends before then starts
/// the item again from the file as unfinished, and it needs its data then.
class UploadDataFileDiscarder {
public:
    virtual ~UploadDataFileDiscarder() = default;
    /// Takes the data file of an item whose new status is already stored.
    virtual void discardDataFile(std::filesystem::path dataFile) = 0;
};

/// One data file of an upload. Status, identifiers and counts may be read and
/// written from any thread, each access on its own.
///
/// The data file is `relativePath` inside the upload folder, and only when
/// `relativePath` is one plain name ("", ".", "..", names holding "/" and
/// absolute paths are refused): an item read from a damaged or hostile
/// "upload.queue" never reads or removes a file anywhere else.
class UploadItem {
public:
    using Bytes = std::vector<std::uint8_t>;

    /// A new item for the data file `url`, already in place. `relativePath`
    /// is `url` relative to `fileUploadDirectoryURL` (its own path when it
    /// lies elsewhere); the total is the file's size (0 when it cannot be
    /// read).
    static std::shared_ptr<UploadItem> make(const std::filesystem::path& url,
                                            std::optional<std::filesystem::path> fileUploadDirectoryURL,
                                            std::string name, bool isUpdateToExistingItem,
                                            UploadStatus initialStatus);

    /// An item as it was stored. An item whose `relativePath` is not one
    /// plain name is made failed with `unexpectedSituation`.
    UploadItem(std::string relativePath, bool isUpdateToExistingItem,
               std::optional<std::filesystem::path> fileUploadDirectoryURL, std::string name,
               std::optional<ItemIdentifier> fileIdentifier, std::uint64_t totalUnitCount,
               std::uint64_t completedUnitCount, UploadStatus status, std::optional<std::int64_t> taskIdentifier,
               bool createSent = false);
    UploadItem(const UploadItem&) = delete;
    UploadItem& operator=(const UploadItem&) = delete;

    const std::string& relativePath() const noexcept { return relativePath_; }
    bool isUpdateToExistingItem() const noexcept { return isUpdateToExistingItem_; }

    std::optional<std::filesystem::path> fileUploadDirectoryURL() const { return fileUploadDirectoryURL_.value(); }
    void setFileUploadDirectoryURL(std::optional<std::filesystem::path> url);

    std::string name() const { return name_.value(); }
    void setName(std::string name)
    {
        name_.setValue(std::move(name));
        revision_.advance();
    }

    /// The server's identifier of the file once it has been created.
    std::optional<ItemIdentifier> fileIdentifier() const { return fileIdentifier_.value(); }
    void setFileIdentifier(std::optional<ItemIdentifier> identifier)
    {
        fileIdentifier_.setValue(std::move(identifier));
        revision_.advance();
    }

    /// Whether a request creating the remote file went out and its answer
    /// (the file's identifier) has not been recorded yet: the server may hold
    /// a file this item made without knowing it.
    bool createSent() const noexcept { return createSent_.load(); }
    void setCreateSent(bool sent) noexcept
    {
        createSent_.store(sent);
        revision_.advance();
    }

    /// The background transfer that carries the item, when there is one.
    std::optional<std::int64_t> taskIdentifier() const { return taskIdentifier_.value(); }
    void setTaskIdentifier(std::optional<std::int64_t> identifier)
    {
        taskIdentifier_.setValue(identifier);
        revision_.advance();
    }

    UploadProgress& progress() noexcept { return progress_; }
    const UploadProgress& progress() const noexcept { return progress_; }

    UploadStatus status() const { return status_.value(); }
    /// A status of the same base changes nothing (a failure keeps its first
    /// reason). Turning `completed` or `cancelled` hands the data file to the
    /// discarder, or without one removes it; a failing removal is ignored.
    void setStatus(UploadStatus status);

    /// Who takes the data file when the item ends; none: the item removes it.
    void setDataFileDiscarder(std::shared_ptr<UploadDataFileDiscarder> discarder)
    {
        discarder_.setValue(std::move(discarder));
    }

    /// The data file, or `unexpectedSituation` when `relativePath` is not one
    /// plain name or no upload folder is known.
    common::Result<std::filesystem::path, UploadError> dataFileURL() const;
    /// `size` bytes from `offset`, cut at the end of the file. An offset past
    /// the end of the file fails; so does a file that cannot be opened.
    common::Result<Bytes, UploadError> readChunk(std::uint64_t offset, std::uint64_t size) const;
    /// Removes the data file (never a symbolic link's target).
    common::Result<void, UploadError> removeDataFile() const;

    /// The item's fields in one line, for log lines.
    std::string debugDescription() const;

    /// Changes with every change of a field "upload.queue" keeps (the byte
    /// counts included); see `UploadRevision`.
    std::uint64_t storedRevision() const noexcept
    {
        return std::max(revision_.value(), progress_.storedRevision());
    }

private:
    const std::string relativePath_;
    const bool isUpdateToExistingItem_;
    common::ThreadSafe<std::optional<std::filesystem::path>> fileUploadDirectoryURL_;
    common::ThreadSafe<std::string> name_;
    common::ThreadSafe<std::optional<ItemIdentifier>> fileIdentifier_;
    UploadProgress progress_;
    common::ThreadSafe<std::optional<std::int64_t>> taskIdentifier_;
    common::ThreadSafe<UploadStatus> status_;
    std::atomic<bool> createSent_;
    UploadRevision revision_;
    common::ThreadSafe<std::shared_ptr<UploadDataFileDiscarder>> discarder_;
};

/// Whether `relativePath` names a file directly inside the upload folder:
/// one component, not "." or "..", without "/" or NUL.
bool isPlainUploadFileName(const std::string& relativePath) noexcept;

/// The sums of the items' totals and confirmed counts.
std::uint64_t totalUnitCount(const std::vector<std::shared_ptr<UploadItem>>& items);
std::uint64_t completedUnitCount(const std::vector<std::shared_ptr<UploadItem>>& items);

} // namespace korvana::business
