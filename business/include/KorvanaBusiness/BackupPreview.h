#pragma once

#include <KorvanaBackup/BackupObject.h>
#include <KorvanaBackup/ContentInfo.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// What a backup would transfer, per content kind, before it runs.
class BackupPreview {
public:
    virtual ~BackupPreview() = default;

    /// Whether a backup can be started from this preview.
    virtual bool canBeUsedForBackup() const = 0;
    /// Items that the backup would transfer.
    virtual backup::ContentInfo numberOfItemsToBackUp() const = 0;
    /// Bytes that the backup would transfer.
    virtual backup::ContentInfo sizeToBackUp() const = 0;

protected:
    BackupPreview() = default;
    BackupPreview(const BackupPreview&) = default;
    BackupPreview& operator=(const BackupPreview&) = default;
};

/// The business layer's preview: the engine's preview result when it was
/// computed in this run of the program, and the two content summaries, which
/// alone are kept on disk as "preview.json":
/// {"itemNumber": {...}, "size": {...}}, each a content summary with the four
/// counts "contacts", "videos", "images" and "calendars".
class KorvanaBackupPreview final : public BackupPreview {
public:
    /// Keeps the backup object and copies its counts and sizes to back up.
    explicit KorvanaBackupPreview(std::shared_ptr<const backup::BackupObject> backupObject);
    /// A preview of the figures alone, as read back from disk.
    KorvanaBackupPreview(backup::ContentInfo numberOfItemsToBackUp, backup::ContentInfo sizeToBackUp);

    const std::shared_ptr<const backup::BackupObject>& backupObject() const noexcept { return backupObject_; }
    bool canBeUsedForBackup() const override { return backupObject_ != nullptr; }
    backup::ContentInfo numberOfItemsToBackUp() const override { return numberOfItemsToBackUp_; }
    backup::ContentInfo sizeToBackUp() const override { return sizeToBackUp_; }

    /// The JSON text of the two summaries.
    std::string encoded() const;
    /// The summaries in `text`; none when it is not JSON, lacks either key or
    /// a count, or a count is not an unsigned integer. Extra keys are ignored.
    static std::optional<KorvanaBackupPreview> decode(std::string_view text);

    /// Replaces the file at `path` with the encoded preview atomically
    /// (temporary file, flushed, renamed over it): a reader finds the old or
    /// the new preview, never a part of one.
    std::error_code write(const std::filesystem::path& path) const;
    /// The preview in the file at `path`. A missing file is no preview; an
    /// unreadable, oversized or undecodable one is no preview too, with a log
    /// line on the backup channel.
    static std::optional<KorvanaBackupPreview> read(const std::filesystem::path& path);

private:
    std::shared_ptr<const backup::BackupObject> backupObject_;
    backup::ContentInfo numberOfItemsToBackUp_;
    backup::ContentInfo sizeToBackUp_;
};

} // namespace korvana::business
