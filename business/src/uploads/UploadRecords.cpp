/*
 * Converts errors, states, priorities and byte-like counts of uploads into forms that callers can
 * store, show or log. Errors narrow step by step until an UploadError comes out, and a failed
 * status can carry that error into its description. Raw numbers map back to states and priorities,
 * with an empty optional for numbers not known here. Progress getters derive their results from
 * the current counts on each call, so no ratio or capped count is cached.
 */
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/BusinessLog.h>

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/APIError.h>
#include <KorvanaPlatform/Progress.h>

#include <algorithm>
#include <cstdio>

namespace korvana::business {

UploadError uploadError(const BusinessError& error)
{
    // The value is tested before kind() is called on it, so an apiError without a value falls
    // through to the general case below.
    if (error.kind() == BusinessError::Kind::apiError && error.apiErrorValue() &&
        error.apiErrorValue()->kind() == api::APIError::Kind::insufficientStorage) {
        return UploadError::insufficientStorage();
    }
    return UploadError::error(AnyError(error));
}

// Tries the most specific form first: a contained UploadError comes back unchanged, a
// BusinessError goes to the overload above, and anything else is first turned into a BusinessError
// under the user-space scope, so it passes the same storage check.
UploadError uploadError(const AnyError& error)
{
    if (const auto* upload = error.uploadError()) {
        return *upload;
    }
    if (const auto* business = error.businessError()) {
        return uploadError(*business);
    }
    return uploadError(BusinessError::from(error, api::AccessTokenScope::userSpace()));
}

UploadStatus UploadStatus::failed(std::optional<UploadError> error)
{
    UploadStatus status(Base::failed);
    status.error_ = std::move(error);
    return status;
}

// Switches over explicit numbers instead of casting, so a number without a state, such as 36,
// gives nullopt and not an invalid Base.
std::optional<UploadStatus::Base> UploadStatus::baseFromRawValue(std::int64_t rawValue) noexcept
{
    switch (rawValue) {
    case 0:
        return Base::completed;
    case 10:
        return Base::planned;
    case 20:
        return Base::active;
    case 30:
        return Base::paused;
    case 35:
        return Base::cancelling;
    case 40:
        return Base::cancelled;
    case 50:
        return Base::failed;
    default:
        return std::nullopt;
    }
}

// Cancelling already counts as finished, although cancelled is a separate state; planned, active
// and paused do not.
bool UploadStatus::isFinished() const noexcept
{
    return base_ == Base::completed || base_ == Base::cancelled || base_ == Base::cancelling || base_ == Base::failed;
}

const std::vector<UploadStatus>& UploadStatus::all()
{
    static const std::vector<UploadStatus> statuses{planned(), active(),     paused(),   failed(),
                                                    cancelling(), cancelled(), completed()};
    return statuses;
}

std::string UploadStatus::description() const
{
    switch (base_) {
    case Base::completed:
        return "completed";
    case Base::planned:
        return "planned";
    case Base::active:
        return "active";
    case Base::paused:
        return "paused";
    case Base::cancelling:
        return "cancelling";
    case Base::cancelled:
        return "cancelled";
    case Base::failed:
        return error_ ? "failed(" + error_->description() + ")" : std::string("failed");
    }
    return "unknown";
}

UploadProgress::UploadProgress(std::uint64_t totalUnitCount, std::uint64_t completedUnitCount)
    : totalUnitCount_(totalUnitCount)
    , completedUnitCount_(completedUnitCount)
{
}

std::uint64_t UploadRevision::next() noexcept
{
    // One counter serves the whole process, and the atomic increment gives concurrent callers
    // different numbers. The first is 1.
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

void UploadProgress::setCompletedUnitCount(std::uint64_t count)
{
    completedUnitCount_.setValue(count);
    // The revision advances on every call, even when the count is the same as before.
    storedRevision_.advance();
    const auto total = totalUnitCount();
    // A count above the total is logged but stays stored, so value() can exceed 1;
    // displayedUnitCount() does its own capping.
    if (count > total) {
        BusinessLog::channel(BusinessLogChannel::upload)
            .error("{} > {} for item {}", count, total, debugDescription());
    }
}

float UploadProgress::value() const
{
    const auto total = totalUnitCount();
    // An empty total reports 0 rather than dividing by zero, so such an item never reads as
    // complete here.
    if (total == 0) {
        return 0;
    }
    return static_cast<float>(static_cast<double>(completedUnitCount()) / static_cast<double>(total));
}

// Builds a new object from the counts of this moment; later changes to this record do not reach
// it.
std::shared_ptr<platform::Progress> UploadProgress::asProgressObject() const
{
    const auto total = totalUnitCount();
    auto progress = std::make_shared<platform::Progress>(static_cast<std::int64_t>(total));
    progress->update(static_cast<std::int64_t>(completedUnitCount()), static_cast<std::int64_t>(total));
    return progress;
}

std::uint64_t UploadProgress::displayedUnitCount() const
{
    const auto total = totalUnitCount();
    // Capping completed first keeps the unsigned subtraction below from wrapping. With total 100,
    // completed 90 and 30 in flight, the result is 90 + min(30, 10) = 100.
    const auto completed = std::min(completedUnitCount(), total);
    return completed + std::min(inFlightUnitCount(), total - completed);
}

std::string UploadProgress::debugDescription() const
{
    char value[32];
    std::snprintf(value, sizeof value, "%g", static_cast<double>(this->value()));
    return "<UploadProgress: " + std::to_string(completedUnitCount()) + "/" + std::to_string(totalUnitCount()) +
           " = " + value + ">";
}

std::optional<UploadPriority> uploadPriorityFromRawValue(std::int64_t rawValue) noexcept
{
    // Only priorities listed in allUploadPriorities can be found, so a new one must be added there
    // as well.
    for (const auto priority : allUploadPriorities) {
        if (static_cast<std::int64_t>(priority) == rawValue) {
            return priority;
        }
    }
    return std::nullopt;
}

const char* uploadPriorityName(UploadPriority priority) noexcept
{
    switch (priority) {
    case UploadPriority::mandatory:
        return "mandatory";
    case UploadPriority::high:
        return "high";
    case UploadPriority::low:
        return "low";
    }
    return "unknown";
}

} // namespace korvana::business
