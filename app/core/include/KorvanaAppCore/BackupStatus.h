#pragma once

#include <KorvanaAppCore/Observable.h>

#include <KorvanaCommon/Date.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace korvana::app {

/// The result of the latest backup run: failed, skipped or succeeded, with
/// the date where the run left one.
struct BackupStatus {
    enum class Kind { failedAt, skippedAt, succeeded, failed, skipped };

    Kind kind = Kind::failed;
    /// `modifiedDate` of failedAt and skippedAt, `finishedDate` of
    /// succeeded; none for the other two.
    std::optional<common::Date> date;

    static BackupStatus failedAt(common::Date modifiedDate) { return {Kind::failedAt, modifiedDate}; }
    static BackupStatus skippedAt(common::Date modifiedDate) { return {Kind::skippedAt, modifiedDate}; }
    static BackupStatus succeeded(common::Date finishedDate) { return {Kind::succeeded, finishedDate}; }
    static BackupStatus failed() { return {Kind::failed, std::nullopt}; }
    static BackupStatus skipped() { return {Kind::skipped, std::nullopt}; }

    /// The stored form: an object with one member named after the case,
    /// `true` for the cases without date, else the date as seconds since
    /// 2001-01-01 00:00:00 UTC (fractions kept): {"succeeded":60}.
    std::string toJSON() const;
    /// Reads the stored form, trying "failed" (a Boolean, whatever its value),
    /// "failedAt", "skipped" (a Boolean), "skippedAt" and "succeeded" in this
    /// order; other members are ignored. None for anything else.
    static std::optional<BackupStatus> fromJSON(std::span<const std::uint8_t> data);

    friend bool operator==(const BackupStatus&, const BackupStatus&) = default;
};

/// Seconds since 2001-01-01 00:00:00 UTC, the stored form of dates.
double secondsSinceReferenceDate(common::Date date);
/// The date of that many seconds since 2001-01-01 00:00:00 UTC; none when it
/// is not finite or lies outside the dates this program represents.
std::optional<common::Date> dateFromReferenceSeconds(double seconds);

/// The latest backup result as the windows show it.
class ObjCBackupStatus {
public:
    explicit ObjCBackupStatus(BackupStatus status) : backupStatus(status) {}

    /// The model of the stored data; none (and one log line) when the data is
    /// no stored backup status.
    static std::shared_ptr<ObjCBackupStatus> make(std::span<const std::uint8_t> jsonData);

    Observable<BackupStatus> backupStatus;
};

} // namespace korvana::app
