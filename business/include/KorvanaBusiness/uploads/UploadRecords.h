#pragma once

// The small values every part of the upload pipeline shares: an upload's
// status, its byte counts, its options and its queue priority, and the
// conversion of any error into an upload error. Their stored forms (the
// objects inside "upload.queue") are in `UploadRecordsJSON.h`.

#include <KorvanaBusiness/UploadError.h>

#include <KorvanaCommon/ThreadSafe.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class Progress;
}

namespace korvana::business {

class AnyError;
class BusinessError;

/// Any error as an upload error: an upload error stays as it is, the
/// business layer's insufficient storage (the server's 507 without a text)
/// becomes `insufficientStorage`, every other error is wrapped by `error`.
UploadError uploadError(const BusinessError& error);
UploadError uploadError(const AnyError& error);

/// The stored code of an upload error: 10 alreadyAdded, 20 notFound, 30
/// unexpectedSituation, 40 error, 50 invalidStatus, 60 fileTooLarge, 70
/// insufficientStorage.
std::int64_t uploadErrorCode(const UploadError& error) noexcept;
/// The error of a stored code (`error` without its wrapped error); none for
/// 30, which needs its text, and for unknown codes.
std::optional<UploadError> uploadErrorFromCode(std::int64_t code);

/// Where an upload stands. Two statuses are equal when their bases are: any
/// failure equals any other, whatever its reason.
class UploadStatus {
public:
    /// The case without its reason; the raw value is also the status's rank
    /// (a package shows the highest rank among its items).
    enum class Base : int { completed = 0, planned = 10, active = 20, paused = 30, cancelling = 35, cancelled = 40, failed = 50 };

    static UploadStatus planned() { return UploadStatus(Base::planned); }
    static UploadStatus active() { return UploadStatus(Base::active); }
    static UploadStatus paused() { return UploadStatus(Base::paused); }
    static UploadStatus completed() { return UploadStatus(Base::completed); }
    static UploadStatus cancelled() { return UploadStatus(Base::cancelled); }
    static UploadStatus cancelling() { return UploadStatus(Base::cancelling); }
    static UploadStatus failed(std::optional<UploadError> error = std::nullopt);

    /// The base of a raw value; none for any other number.
    static std::optional<Base> baseFromRawValue(std::int64_t rawValue) noexcept;

    Base base() const noexcept { return base_; }
    int rawValue() const noexcept { return static_cast<int>(base_); }
    /// The reason of a failure; none for the other cases.
    const std::optional<UploadError>& error() const noexcept { return error_; }
    /// Completed, cancelled, cancelling and every failure.
    bool isFinished() const noexcept;

    /// Planned, active, paused, failed (no reason), cancelling, cancelled,
    /// completed: every status, since the failure matches every failure.
    static const std::vector<UploadStatus>& all();

    /// "planned", "failed(insufficientStorage)", ...
    std::string description() const;

    friend bool operator==(const UploadStatus& a, const UploadStatus& b) noexcept { return a.base_ == b.base_; }

private:
    explicit UploadStatus(Base base) : base_(base) {}

    Base base_;
    std::optional<UploadError> error_;
};

/// When the stored fields of an upload record last changed: a number from
/// one counter for the whole process, taken afresh at creation and after
/// every change, and never going back. Read before the fields it guards, it
/// tells a writer whether what it wrote from them earlier is still current: a
/// change made after the fields were read has a number greater than any read
/// before it, also when two changes race, and a new record (a queue read again
/// from its file) never carries an old number.
class UploadRevision {
public:
    UploadRevision() noexcept : value_(next()) {}
    UploadRevision(const UploadRevision&) = delete;
    UploadRevision& operator=(const UploadRevision&) = delete;

    std::uint64_t value() const noexcept { return value_.load(); }
    /// Call after the change is stored.
    void advance() noexcept
    {
        const auto fresh = next();
        auto current = value_.load();
        while (current < fresh && !value_.compare_exchange_weak(current, fresh)) {
        }
    }

private:
    static std::uint64_t next() noexcept;
    std::atomic<std::uint64_t> value_;
};

/// The byte counts of an item or a package. Every single read and write is
/// atomic; a read followed by a write is not.
///
/// `completedUnitCount` counts only bytes the server has confirmed: it is the
/// offset the next chunk starts at, and it is what "upload.queue" keeps.
/// Bytes of a running request that are not confirmed yet are counted apart in
/// `inFlightUnitCount`, which is shown but never stored.
class UploadProgress {
public:
    UploadProgress(std::uint64_t totalUnitCount, std::uint64_t completedUnitCount);
    UploadProgress(const UploadProgress&) = delete;
    UploadProgress& operator=(const UploadProgress&) = delete;

    std::uint64_t totalUnitCount() const { return totalUnitCount_.value(); }
    void setTotalUnitCount(std::uint64_t count)
    {
        totalUnitCount_.setValue(count);
        storedRevision_.advance();
    }
    std::uint64_t completedUnitCount() const { return completedUnitCount_.value(); }
    /// Stores the count; a count above the total is logged as an error and
    /// kept.
    void setCompletedUnitCount(std::uint64_t count);
    std::uint64_t inFlightUnitCount() const { return inFlightUnitCount_.value(); }
    void setInFlightUnitCount(std::uint64_t count) { inFlightUnitCount_.setValue(count); }

    /// Completed over total, 0 for a total of 0.
    float value() const;
    /// A new platform progress with the total and the confirmed count.
    std::shared_ptr<platform::Progress> asProgressObject() const;
    /// Completed plus in flight, at most the total: what a progress bar shows.
    std::uint64_t displayedUnitCount() const;
    /// "<UploadProgress: 10/40 = 0.25>".
    std::string debugDescription() const;

    /// Changes with every change of the two stored counts (see
    /// `UploadRevision`); the count in flight leaves it alone.
    std::uint64_t storedRevision() const noexcept { return storedRevision_.value(); }

private:
    common::ThreadSafe<std::uint64_t> totalUnitCount_;
    common::ThreadSafe<std::uint64_t> completedUnitCount_;
    common::ThreadSafe<std::uint64_t> inFlightUnitCount_{0};
    UploadRevision storedRevision_;
};

/// Options of an upload, a bit set over a signed raw value.
struct UploadOptions {
    std::int64_t rawValue = 0;

    /// Left out of the manager's visible queue and overall progress; only
    /// subscribers that ask for hidden uploads hear of it.
    static constexpr UploadOptions hiddenUpload() { return {1}; }
    /// The quota was checked when the upload was queued; dropped on saving.
    static constexpr UploadOptions skipQuotaCheck() { return {2}; }

    constexpr bool contains(UploadOptions other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr void insert(UploadOptions other) { rawValue |= other.rawValue; }
    constexpr void remove(UploadOptions other) { rawValue &= ~other.rawValue; }
    constexpr UploadOptions subtracting(UploadOptions other) const { return {rawValue & ~other.rawValue}; }

    friend constexpr bool operator==(UploadOptions, UploadOptions) = default;
};

/// What a subscriber wants to hear of, a bit set over a signed raw value.
struct UploadSubscriberReportingOptions {
    std::int64_t rawValue = 0;

    static constexpr UploadSubscriberReportingOptions none() { return {0}; }
    static constexpr UploadSubscriberReportingOptions wantsHiddenUploads() { return {1}; }

    constexpr bool contains(UploadSubscriberReportingOptions other) const
    {
        return (rawValue & other.rawValue) == other.rawValue;
    }

    friend constexpr bool operator==(UploadSubscriberReportingOptions, UploadSubscriberReportingOptions) = default;
};

/// A queue priority. The queue ranks priorities in the order of
/// `allUploadPriorities`, never by comparing them.
enum class UploadPriority : int { mandatory = 0, high = 10, low = 20 };

inline constexpr std::array<UploadPriority, 3> allUploadPriorities{UploadPriority::mandatory, UploadPriority::high,
                                                                     UploadPriority::low};

/// The priority of a raw value; none for anything but 0, 10 and 20.
std::optional<UploadPriority> uploadPriorityFromRawValue(std::int64_t rawValue) noexcept;
/// "mandatory", "high", "low".
const char* uploadPriorityName(UploadPriority priority) noexcept;

} // namespace korvana::business
