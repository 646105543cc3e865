#pragma once

#include <cstdint>

namespace korvana::backup {

/// The result of a finished backup or restore run. Implemented by the backup
/// bridge; read-only for its users.
class BackupProcessReport {
public:
    virtual ~BackupProcessReport() = default;

    virtual bool successful() const = 0;
    virtual float progress() const = 0;
    virtual bool containsImages() const = 0;
    virtual bool containsVideo() const = 0;
    virtual bool containsContacts() const = 0;
    virtual bool containsCalendars() const = 0;
    virtual std::int64_t imageSuccessCount() const = 0;
    virtual std::int64_t videoSuccessCount() const = 0;
    virtual std::int64_t contactSuccessCount() const = 0;
    virtual std::int64_t calendarSuccessCount() const = 0;

protected:
    BackupProcessReport() = default;
    BackupProcessReport(const BackupProcessReport&) = default;
    BackupProcessReport& operator=(const BackupProcessReport&) = default;
};

} // namespace korvana::backup
