/*
 * Keeps a log in time-named files: each message is formatted, checked against the size and age
 * limits, and appended to the open file or to a new one. The file names carry the state between
 * runs, since their UTC stamps tell which files belong to this sink and which is oldest. Starting
 * a file closes the previous one, picks a stamp later than any known, writes the header lines and
 * then trims the folder. The private helpers take no lock: `std::mutex` is not recursive, so the
 * public entry points lock it and spdlog holds it around `sink_it_` and `flush_`.
 */
#include "RollingFileSink.h"

#include "SpdlogBridge.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace korvana::platform::detail {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string stampFor(std::chrono::sys_time<milliseconds> time)
{
    // Rounding down, not toward zero, keeps the milliseconds within 0 to 999 even before 1970: -1
    // ms becomes second -1 plus 999 ms.
    const auto secondsSinceEpoch = std::chrono::floor<std::chrono::seconds>(time);
    const auto millis = (time - secondsSinceEpoch).count();
    const std::time_t clock = static_cast<std::time_t>(secondsSinceEpoch.time_since_epoch().count());
    std::tm utc{};
    gmtime_r(&clock, &utc);
    return fmt::format("{:04}-{:02}-{:02}--{:02}-{:02}-{:02}-{:03}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

/// Reads a stamp written by `stampFor`; nullopt when `text` is not one.
std::optional<std::chrono::sys_time<milliseconds>> parseStamp(std::string_view text)
{
    constexpr std::string_view shape = "dddd-dd-dd--dd-dd-dd-ddd";
    if (text.size() != shape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A digit must stand exactly where the shape has 'd'. The second test is needed because
        // any other non-digit, such as '.', would pass the first one in a dash position.
        if ((shape[i] == 'd') != digit || (shape[i] == '-' && text[i] != '-')) {
            return std::nullopt;
        }
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm utc{};
    utc.tm_year = number(0, 4) - 1900;
    utc.tm_mon = number(5, 2) - 1;
    utc.tm_mday = number(8, 2);
    utc.tm_hour = number(12, 2);
    utc.tm_min = number(15, 2);
    utc.tm_sec = number(18, 2);
    // `timegm` reads the fields as UTC, the inverse of `gmtime_r`; `mktime` would shift the result
    // by the local time zone.
    const std::time_t seconds = timegm(&utc);
    return std::chrono::sys_time<milliseconds>(milliseconds(static_cast<std::int64_t>(seconds) * 1000 + number(21, 3)));
}

} // namespace

// `prefix_` is built from the member `appGroup_`, as the parameter has been moved from by then.
// This relies on `appGroup_` being declared before `prefix_` in the class.
RollingFileSink::RollingFileSink(fs::path folder, std::string appGroup, Logger::FileConfiguration configuration,
                                 std::shared_ptr<LogFormatter> formatter, ApplicationIdentity identity)
    : folder_(std::move(folder))
    , appGroup_(std::move(appGroup))
    , prefix_(appGroup_.empty() ? std::string() : appGroup_ + " ")
    , configuration_(std::move(configuration))
    , formatter_(std::move(formatter))
    , identity_(std::move(identity))
{
}

RollingFileSink::~RollingFileSink() { closeFile(); }

std::string RollingFileSink::fileName(const std::string& appGroup, Clock::time_point time)
{
    const std::string stamp = stampFor(std::chrono::floor<milliseconds>(time));
    return appGroup.empty() ? stamp + ".log" : appGroup + " " + stamp + ".log";
}

bool RollingFileSink::start(std::string& error)
{
    std::lock_guard lock(mutex_);
    return openNewFile(Clock::now(), error);
}

fs::path RollingFileSink::currentLogFilePath()
{
    std::lock_guard lock(mutex_);
    return currentPath_;
}

std::vector<fs::path> RollingFileSink::logFilePaths()
{
    std::lock_guard lock(mutex_);
    return listFiles();
}

// The exact length keeps files of other groups apart: with an empty group, "app <stamp>.log" is
// too long to match. It also makes the `substr` below stay in range.
bool RollingFileSink::isLogFileName(std::string_view name) const noexcept
{
    constexpr std::string_view extension = ".log";
    if (name.size() != prefix_.size() + stampLength + extension.size() || !name.starts_with(prefix_)
        || !name.ends_with(extension)) {
        return false;
    }
    return parseStamp(name.substr(prefix_.size(), stampLength)).has_value();
}

std::vector<fs::path> RollingFileSink::listFiles() const
{
    std::vector<fs::path> files;
    std::error_code error;
    // A folder that cannot be read ends the loop without an exception, leaving the files found so
    // far, or none.
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (isLogFileName(name) && it->is_regular_file(typeError)) {
            files.push_back(it->path());
        }
    }
    // The stamps are fixed-width UTC times, so the names sort by age.
    std::sort(files.begin(), files.end());
    return files;
}

// Both limits are tested only when a message arrives, so an idle file stays open past its rolling
// age. A limit of zero is off. With a maximum of 1000 and 950 bytes written, a line of 50 still
// fits, while one of 51 starts a new file.
bool RollingFileSink::needsNewFile(Clock::time_point now, std::size_t lineSize) const noexcept
{
    if (file_ == nullptr) {
        return true;
    }
    if (!currentHasMessages_) {
        return false; // a file keeps at least one message, however long
    }
    if (configuration_.maximumFileSize > 0 && currentSize_ + lineSize > configuration_.maximumFileSize) {
        return true;
    }
    return configuration_.rollingFrequency.count() > 0 && now - currentStartedAt_ >= configuration_.rollingFrequency;
}

// Clearing the pointer matters beyond avoiding a second close: `needsNewFile` takes null as the
// request to open a file, so a failed opening is tried again.
void RollingFileSink::closeFile() noexcept
{
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool RollingFileSink::openNewFile(Clock::time_point now, std::string& error)
{
    closeFile();
    // Only until a first file has been started is the stamp taken from the folder. New names then
    // sort after those of earlier runs, even if the clock was set back meanwhile.
    if (lastStamp_ == decltype(lastStamp_){}) {
        const auto existing = listFiles();
        if (!existing.empty()) {
            const std::string name = existing.back().filename().string();
            if (const auto stamp = parseStamp(std::string_view(name).substr(prefix_.size(), stampLength))) {
                lastStamp_ = *stamp;
            }
        }
    }
    // If the last stamp ends in 123 ms and the clock still shows 123 or less, the new one ends in
    // 124.
    auto stamp = std::max(std::chrono::floor<milliseconds>(now), lastStamp_ + milliseconds(1));
    int descriptor = -1;
    int openError = 0;
    fs::path path;
    for (int attempt = 0;; ++attempt) {
        path = folder_ / (prefix_ + stampFor(stamp) + ".log");
        // `O_EXCL` makes creation fail on an existing name, so a file made by another process is
        // neither shared nor appended to. Mode 0600 limits access to the owner.
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Saved at once, because later calls may overwrite `errno` before the message is built.
        openError = errno;
        // Only a taken name is worth another try; other errors end the loop at once. The names
        // tried are limited to 101, one for each attempt from 0 to 100.
        if (descriptor >= 0 || openError != EEXIST || attempt == 100) {
            break;
        }
        stamp += milliseconds(1); // a file of that millisecond exists already
    }
    if (descriptor < 0) {
        error = fmt::format("cannot create the log file {}: {}", path.string(), std::strerror(openError));
        currentPath_.clear();
        return false;
    }
    file_ = ::fdopen(descriptor, "a");
    if (file_ == nullptr) {
        error = fmt::format("cannot open the log file {}: {}", path.string(), std::strerror(errno));
        ::close(descriptor);
        currentPath_.clear();
        return false;
    }
    lastStamp_ = stamp;
    currentPath_ = std::move(path);
    // The age counts from the real start time, not from the stamp, which may have been pushed
    // ahead to keep names in order.
    currentStartedAt_ = now;
    currentSize_ = 0;
    currentHasMessages_ = false;
    for (const std::string& line : logHeaderLines(configuration_.includedLogHeaders, identity_, now)) {
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        // Header bytes count toward the file size, but `currentHasMessages_` stays false, so even
        // a header above the maximum is followed by one message before the next roll.
        currentSize_ += line.size() + 1;
    }
    std::fflush(file_); // a new file shows its header at once
    removeOldFiles();
    return true;
}

void RollingFileSink::removeOldFiles()
{
    std::vector<fs::path> older = listFiles();
    // The current file is taken out so that it cannot be deleted; the count and quota below add it
    // back as the +1 and the reserve.
    std::erase(older, currentPath_);
    std::vector<std::uint64_t> sizes;
    std::uint64_t olderTotal = 0;
    for (const auto& path : older) {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        sizes.push_back(error ? 0 : size);
        olderTotal += sizes.back();
    }
    // Room is kept for the current file to grow to its maximum, so the folder
    // stays within the quota until the next file is started.
    const std::uint64_t reserve = std::max<std::uint64_t>(configuration_.maximumFileSize, currentSize_);
    const std::size_t maximumCount = configuration_.maximumNumberOfLogFiles;
    const std::uint64_t quota = configuration_.logFilesDiskQuota;
    std::size_t removed = 0;
    // Oldest files go first, until both limits hold. With a quota of 100, a reserve of 20 and
    // three older files of 30, 90 + 20 is too much; removing one gives 60 + 20 and the loop stops.
    // With a maximum count of 1, every older file is a candidate.
    while (removed < older.size()) {
        const bool tooMany = maximumCount > 0 && older.size() - removed + 1 > maximumCount;
        const bool tooLarge = quota > 0 && olderTotal + reserve > quota;
        if (!tooMany && !tooLarge) {
            break;
        }
        std::error_code error;
        fs::remove(older[removed], error);
        olderTotal -= sizes[removed];
        ++removed;
    }
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& message)
{
    // Declared outside the call so that it outlives `line`, which may refer to it.
    std::string storage;
    const std::string& line = formatLine(*formatter_, message, storage);
    if (needsNewFile(message.time, line.size())) {
        std::string error;
        if (!openNewFile(message.time, error)) {
            return; // the message is lost; the next one tries again
        }
    }
    // The line goes to the stream's buffer; `flush_` or closing the file pushes out what remains
    // there.
    std::fwrite(line.data(), 1, line.size(), file_);
    currentSize_ += line.size();
    currentHasMessages_ = true;
}

void RollingFileSink::flush_()
{
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

} // namespace korvana::platform::detail
