/*
 * Converts a backup status to JSON and back, as an object with one key named after the kind. Kinds
 * with a time store it as seconds since 2001, the others store true. Reading limits the input
 * size, then tries the keys in a fixed order; input that matches none gives no status, which make
 * logs and turns into null.
 */
#include <KorvanaAppCore/BackupStatus.h>

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace korvana::app {

namespace {

/// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr std::int64_t referenceDateSince1970 = 978307200;

platform::LogChannel& modelsLog()
{
    static const auto channel = platform::Logger::channel("GUI", platform::LogVerbosity::warnings);
    return *channel;
}

std::optional<common::Date> readDate(const nlohmann::json& object, const char* name)
{
    const auto member = object.find(name);
    if (member == object.end() || !member->is_number()) {
        return std::nullopt;
    }
    return dateFromReferenceSeconds(member->get<double>());
}

// The key and its boolean type decide; the value itself is not looked at.
bool hasBoolean(const nlohmann::json& object, const char* name)
{
    const auto member = object.find(name);
    return member != object.end() && member->is_boolean();
}

} // namespace

double secondsSinceReferenceDate(common::Date date)
{
    // For example, 1000000000 seconds since 1970 become 21692800; dates before 2001 come out
    // negative.
    const auto sinceEpoch = std::chrono::duration<double>(date.time_since_epoch()).count();
    return sinceEpoch - static_cast<double>(referenceDateSince1970);
}

std::optional<common::Date> dateFromReferenceSeconds(double seconds)
{
    // NaN has to be caught here, since it compares false with both limits below and would reach
    // llround.
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    const double sinceEpoch = seconds + static_cast<double>(referenceDateSince1970);
    // Dates are held in 64-bit nanoseconds: keep well inside that range.
    constexpr double limit = 9.0e9;
    // The limit of 9.0e9 seconds is 9.0e18 nanoseconds, just under the 64-bit maximum of about
    // 9.22e18, so the multiplication below cannot overflow the integer.
    if (sinceEpoch < -limit || sinceEpoch > limit) {
        return std::nullopt;
    }
    // A double near today's dates resolves a few hundred nanoseconds, so a fractional time may
    // come back slightly changed, while whole seconds return exactly.
    const auto nanoseconds = static_cast<std::int64_t>(std::llround(sinceEpoch * 1e9));
    return common::Date(std::chrono::duration_cast<common::Date::duration>(std::chrono::nanoseconds(nanoseconds)));
}

std::string BackupStatus::toJSON() const
{
    nlohmann::json object = nlohmann::json::object();
    const auto dateValue = [this]() -> nlohmann::json {
        // A dated kind without a date still gets a number: the zero time point, written as
        // -978307200.
        const double seconds = secondsSinceReferenceDate(date.value_or(common::Date{}));
        // Whole seconds are written as integers, as the stored form has them.
        if (seconds == std::floor(seconds) && std::fabs(seconds) < 9.0e15) {
            // Below 9.0e15 a double holds whole numbers exactly, so the cast loses nothing.
            return static_cast<std::int64_t>(seconds);
        }
        return seconds;
    };
    switch (kind) {
    case Kind::failed: object["failed"] = true; break;
    case Kind::failedAt: object["failedAt"] = dateValue(); break;
    case Kind::skipped: object["skipped"] = true; break;
    case Kind::skippedAt: object["skippedAt"] = dateValue(); break;
    case Kind::succeeded: object["succeeded"] = dateValue(); break;
    }
    return object.dump();
}

std::optional<BackupStatus> BackupStatus::fromJSON(std::span<const std::uint8_t> data)
{
    // A stored status is a few dozen bytes; anything far larger is not one.
    constexpr std::size_t maximumSize = 64 * 1024;
    if (data.size() > maximumSize) {
        return std::nullopt;
    }
    const auto parsed = platform::parseBoundedJSON(data, 8);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const nlohmann::json& object = *parsed;
    // The first match wins: an object with both "failed" and "succeeded" reads as failed. A key
    // whose value has the wrong type is passed over and the next one is tried.
    if (hasBoolean(object, "failed")) {
        return failed();
    }
    if (const auto date = readDate(object, "failedAt")) {
        return failedAt(*date);
    }
    if (hasBoolean(object, "skipped")) {
        return skipped();
    }
    if (const auto date = readDate(object, "skippedAt")) {
        return skippedAt(*date);
    }
    if (const auto date = readDate(object, "succeeded")) {
        return succeeded(*date);
    }
    return std::nullopt;
}

std::shared_ptr<ObjCBackupStatus> ObjCBackupStatus::make(std::span<const std::uint8_t> jsonData)
{
    const auto status = BackupStatus::fromJSON(jsonData);
    if (!status) {
        // The log gets the size of the data, not its content.
        modelsLog().warning("The stored backup status ({} bytes) is no backup status", jsonData.size());
        return nullptr;
    }
    return std::make_shared<ObjCBackupStatus>(*status);
}

} // namespace korvana::app
