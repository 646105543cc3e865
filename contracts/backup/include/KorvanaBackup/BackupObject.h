#pragma once

#include <KorvanaBackup/ContentInfo.h>
#include <KorvanaBackup/DeviceType.h>
#include <KorvanaBackup/OperatingSystem.h>

#include <KorvanaCommon/Date.h>

#include <optional>
#include <string>

namespace korvana::backup {

/// One backup as shown to the user. Implemented by the backup bridge;
/// read-only for its users.
class BackupObject {
public:
    virtual ~BackupObject() = default;

    virtual std::string name() const = 0;
    /// Made by this computer.
    virtual bool isFromCurrentDevice() const = 0;
    virtual OperatingSystem creatingOperatingSystem() const = 0;
    virtual DeviceType creatingDeviceType() const = 0;
    virtual bool containsImages() const = 0;
    virtual bool containsVideo() const = 0;
    virtual bool containsContacts() const = 0;
    virtual bool containsCalendars() const = 0;
    virtual bool isCompleted() const = 0;
    /// None while the backup has not been finished.
    virtual std::optional<common::Date> finishDate() const = 0;
    virtual common::Date startDate() const = 0;
    virtual common::Date modificationDate() const = 0;
    /// Items per kind in the backup.
    virtual ContentInfo numberOfItems() const = 0;
    /// Items per kind that a run would transfer.
    virtual ContentInfo numberOfItemsToBackUp() const = 0;
    /// Bytes per kind in the backup.
    virtual ContentInfo size() const = 0;
    /// Bytes per kind that a run would transfer.
    virtual ContentInfo sizeToBackUp() const = 0;

protected:
    BackupObject() = default;
    BackupObject(const BackupObject&) = default;
    BackupObject& operator=(const BackupObject&) = default;
};

} // namespace korvana::backup
