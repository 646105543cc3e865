#pragma once

#include <KorvanaBackup/BESettings.h>

namespace korvana::backup {

/// Which content kinds a backup or restore covers, as a value. Answers
/// `BESettings` with the flag of the same name.
class KvBackupAndRestoreOptions final : public BESettings {
public:
    /// Note the order: calendars come second here, while the flags are kept
    /// and read as contacts, videos, images, calendars.
    KvBackupAndRestoreOptions(bool contacts, bool calendars, bool videos, bool images) noexcept
        : contacts_(contacts)
        , videos_(videos)
        , images_(images)
        , calendars_(calendars)
    {
    }

    KvBackupAndRestoreOptions(const KvBackupAndRestoreOptions&) = default;
    KvBackupAndRestoreOptions& operator=(const KvBackupAndRestoreOptions&) = default;

    bool contacts() const noexcept override { return contacts_; }
    bool videos() const noexcept override { return videos_; }
    bool images() const noexcept override { return images_; }
    bool calendars() const noexcept override { return calendars_; }

    void setContacts(bool value) noexcept { contacts_ = value; }
    void setVideos(bool value) noexcept { videos_ = value; }
    void setImages(bool value) noexcept { images_ = value; }
    void setCalendars(bool value) noexcept { calendars_ = value; }

    friend bool operator==(const KvBackupAndRestoreOptions& lhs, const KvBackupAndRestoreOptions& rhs) noexcept
    {
        return lhs.contacts_ == rhs.contacts_ && lhs.videos_ == rhs.videos_ && lhs.images_ == rhs.images_
            && lhs.calendars_ == rhs.calendars_;
    }

private:
    bool contacts_;
    bool videos_;
    bool images_;
    bool calendars_;
};

} // namespace korvana::backup
