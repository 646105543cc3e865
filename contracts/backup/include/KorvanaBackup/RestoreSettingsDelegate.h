#pragma once

namespace korvana::backup {

/// Persists the restore choices; implemented by the business layer over the
/// settings store. Held weakly by the backup manager.
class RestoreSettingsDelegate {
public:
    virtual ~RestoreSettingsDelegate() = default;

    virtual bool contacts() const = 0;
    virtual void setContacts(bool value) = 0;
    virtual bool videos() const = 0;
    virtual void setVideos(bool value) = 0;
    virtual bool images() const = 0;
    virtual void setImages(bool value) = 0;
    virtual bool calendars() const = 0;
    virtual void setCalendars(bool value) = 0;

protected:
    RestoreSettingsDelegate() = default;
    RestoreSettingsDelegate(const RestoreSettingsDelegate&) = default;
    RestoreSettingsDelegate& operator=(const RestoreSettingsDelegate&) = default;
};

} // namespace korvana::backup
