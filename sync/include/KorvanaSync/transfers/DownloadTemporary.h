#pragma once

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace korvana::sync {

/// The hidden file beside a local file in which a download builds the file's
/// new content, so that the file's name only ever holds its old content or
/// the whole new one: the content is written into the temporary through its
/// descriptor and, once complete, the temporary is renamed over the name in
/// one step (`moveInto`). The file gets a new identity (inode number) then,
/// which the download queue records.
///
/// The temporary is made exclusively, owner-only, in the folder reached from
/// the root without following a link (`PathBelowRoot`), and the rename goes
/// through that same folder's descriptor. Its name starts with `namePrefix`;
/// the engine never syncs such a name and removes what a killed run left
/// (`removeLeftovers`). A temporary that was not moved into place is removed
/// by `remove` or, at the latest, when the object goes.
class DownloadTemporary {
public:
    using URL = std::filesystem::path;

    /// The start of every temporary's name.
    static constexpr std::string_view namePrefix = ".korvana-download-";

    /// Whether `name` (one path component) is a download temporary's.
    static bool isTemporaryName(std::string_view name) noexcept;

    /// Makes a new empty temporary in the folder of `localURL` (below
    /// `rootDirectoryURL`). With a `size`, the space for it is reserved at
    /// once where the file system can (a full disk fails here with
    /// `insufficientLocalStorage`).
    static common::Result<std::shared_ptr<DownloadTemporary>, SyncResolverError>
    create(const URL& rootDirectoryURL, const URL& localURL, std::optional<std::int64_t> size = std::nullopt);

    /// Removes every download temporary below `rootDirectoryURL` (a killed
    /// run's), without following a link; folders that cannot be listed are
    /// passed over. Returns how many it removed.
    static std::size_t removeLeftovers(const URL& rootDirectoryURL);

    DownloadTemporary(const DownloadTemporary&) = delete;
    DownloadTemporary& operator=(const DownloadTemporary&) = delete;
    ~DownloadTemporary();

    /// The temporary, open for reading and writing; valid until it is moved
    /// into place or removed.
    int descriptor() const noexcept { return descriptor_; }
    /// Where the temporary lies.
    const URL& url() const noexcept { return url_; }

    /// The most bytes one write hands the kernel. A megabyte or more written
    /// at once makes the page cache take large folios, which the kernel has
    /// to find (compacting memory on a machine whose memory is fragmented) or
    /// which a virtual machine's host backs afresh on first touch: measured
    /// on a 1 MiB download, a single write of the megabyte cost 1.0-2.8 ms,
    /// the same bytes in writes of this size 0.8-1.0 ms.
    static constexpr std::size_t writePieceSize = 16 * 1024;
    /// Writes `bytes` into the temporary from `offset` on, in writes of at
    /// most `writePieceSize`. The error number of the write that failed; 0
    /// when every byte is written.
    int writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes) const;

    /// The temporary's size now; -1 when it cannot be read.
    std::int64_t size() const;
    /// Notes `size` as the temporary's size, as its writer read it once it
    /// had written everything: cutting it then needs no look of its own.
    /// Filling it again (`copyFrom`) forgets it.
    void noteSize(std::int64_t size) const;
    /// Cuts the temporary to `size` when it is longer.
    common::Result<void, SyncResolverError> cutToSize(std::int64_t size) const;

    /// Gives the temporary the modification time `date`, so that the file
    /// shows it from the moment it takes its name. False when it could not
    /// be set (or the temporary was already moved or removed).
    bool setModificationTime(common::Date date) const;

    /// How `copyFrom` moves the bytes.
    enum class CopyMethod {
        fastest,  ///< a clone sharing the blocks, else in the kernel, else through a buffer
        buffered, ///< through a buffer only
    };
    /// The largest piece held in memory while copying through a buffer.
    static constexpr std::size_t copyChunkSize = 5 * 1024 * 1024;

    /// Makes the temporary a copy of the open regular file `source`, all of
    /// it: a clone that shares the blocks where the file system has one
    /// (`FICLONE`), else a copy in the kernel (`copy_file_range`), else
    /// through a buffer of `copyChunkSize`. A full disk fails with
    /// `insufficientLocalStorage`.
    common::Result<void, SyncResolverError> copyFrom(int source, CopyMethod method = CopyMethod::fastest) const;

    /// Renames the temporary over `localURL`, which must lie in the same
    /// folder, in one step: an existing file there is replaced whole. With
    /// `replaceExisting` false an existing item is never replaced and the
    /// rename fails with EEXIST. The folder is walked again from the root and
    /// must still be the one the temporary was made in (else
    /// `outsideSyncRoot`). A replaced file's permission bits pass to the new
    /// content. Marked as the process's own change while it is made.
    common::Result<void, FileSystemError> moveInto(const URL& rootDirectoryURL, const URL& localURL,
                                                     bool replaceExisting = true);

    /// Removes the temporary, unless it was moved into place.
    void remove();

    struct PrivateTag {};
    DownloadTemporary(PrivateTag, int folder, int descriptor, std::string name, URL url);

private:
    mutable std::mutex mutex_;
    int folder_;
    int descriptor_;
    std::string name_;
    URL url_;
    // The size noted by the writer; none when not noted or filled again since.
    mutable std::optional<std::int64_t> notedSize_;
    // The device and inode of the folder, when read as the temporary was made.
    std::optional<std::pair<dev_t, ino_t>> folderIdentity_;
    bool settled_ = false;
};

} // namespace korvana::sync
