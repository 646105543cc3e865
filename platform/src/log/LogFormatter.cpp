#include "KorvanaPlatform/DetailedLogFormatter.h"
#include "KorvanaPlatform/LogFormatter.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

namespace korvana::platform {

std::string_view LogFormatter::fileName(std::string_view path) noexcept
{
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string LogFormatter::shortFunctionName(std::string_view signature)
{
    std::string result;
    appendShortFunctionName(result, signature);
    return result;
}

void LogFormatter::appendShortFunctionName(std::string& out, std::string_view signature)
{
    if (signature.empty()) {
        return;
    }
    // One pass: the name ends at the parameter list, the first "(" outside
    // template arguments except the one of "operator()" itself, and the
    // return type before it ends at the last space outside template arguments.
    std::size_t end = signature.size();
    std::size_t start = 0;
    int depth = 0;
    constexpr std::string_view operatorWord = "operator";
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (depth == 0 && c == ' ') {
            start = i + 1;
        } else if (depth == 0 && c == '(') {
            if (i >= operatorWord.size() && signature.substr(i - operatorWord.size(), operatorWord.size()) == operatorWord
                && i + 1 < signature.size() && signature[i + 1] == ')') {
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    const std::string_view name = signature.substr(start, end - start);
    out.append(name);
    if (!name.ends_with("()")) {
        out.append("()");
    }
}

std::shared_ptr<DetailedLogFormatter> DetailedLogFormatter::shared()
{
    // Never destroyed: a worker thread may still log while the process exits.
    static const auto* const instance = new std::shared_ptr<DetailedLogFormatter>(std::make_shared<DetailedLogFormatter>());
    return *instance;
}

namespace {

/// "2026-12-14 05:13:05.123 +0100" is this long.
constexpr std::size_t timeLength = 29;

void putDigits(char* at, unsigned value, int count) noexcept
{
    for (int i = count - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

/// The local calendar time of a record and its milliseconds.
struct LocalTime {
    std::tm local{};
    long millis = 0;
};

LocalTime localTimeOf(std::chrono::system_clock::time_point time) noexcept
{
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    const auto secondsSinceEpoch = floor<seconds>(sinceEpoch);
    LocalTime result;
    result.millis = static_cast<long>(duration_cast<milliseconds>(sinceEpoch - secondsSinceEpoch).count());
    const std::time_t clock = static_cast<std::time_t>(secondsSinceEpoch.count());
    localtime_r(&clock, &result.local);
    return result;
}

/// Writes the local time `time` into `out` (at least `timeLength` bytes);
/// the length written, or 0 when the date does not fit the fixed layout
/// (a year outside 0–9999), which the general formatting then writes.
std::size_t writeTime(char* out, const LocalTime& time) noexcept
{
    const std::tm& local = time.local;
    const long millis = time.millis;
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absoluteOffset = std::labs(offsetMinutes);
    const int year = local.tm_year + 1900;
    if (year < 0 || year > 9999 || absoluteOffset / 60 > 99 || millis < 0 || millis > 999) {
        return 0;
    }
    putDigits(out, static_cast<unsigned>(year), 4);
    out[4] = '-';
    putDigits(out + 5, static_cast<unsigned>(local.tm_mon + 1), 2);
    out[7] = '-';
    putDigits(out + 8, static_cast<unsigned>(local.tm_mday), 2);
    out[10] = ' ';
    putDigits(out + 11, static_cast<unsigned>(local.tm_hour), 2);
    out[13] = ':';
    putDigits(out + 14, static_cast<unsigned>(local.tm_min), 2);
    out[16] = ':';
    putDigits(out + 17, static_cast<unsigned>(local.tm_sec), 2);
    out[19] = '.';
    putDigits(out + 20, static_cast<unsigned>(millis), 3);
    out[23] = ' ';
    out[24] = offsetMinutes < 0 ? '-' : '+';
    putDigits(out + 25, static_cast<unsigned>(absoluteOffset / 60), 2);
    putDigits(out + 27, static_cast<unsigned>(absoluteOffset % 60), 2);
    return timeLength;
}

std::string formatTimeInGeneral(const LocalTime& time)
{
    const std::tm& local = time.local;
    const long millis = time.millis;
    const long offsetMinutes = local.tm_gmtoff / 60;
    const char sign = offsetMinutes < 0 ? '-' : '+';
    const long absoluteOffset = std::labs(offsetMinutes);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, sign,
                       absoluteOffset / 60, absoluteOffset % 60);
}

void appendTime(std::string& out, std::chrono::system_clock::time_point time)
{
    const LocalTime local = localTimeOf(time);
    char text[timeLength];
    if (const std::size_t length = writeTime(text, local); length > 0) {
        out.append(text, length);
    } else {
        out += formatTimeInGeneral(local);
    }
}

} // namespace

std::string DetailedLogFormatter::formatTime(std::chrono::system_clock::time_point time)
{
    std::string text;
    appendTime(text, time);
    return text;
}

std::string DetailedLogFormatter::format(const LogRecord& record) const
{
    // Built piece by piece into one buffer large enough for the whole line and
    // the newline a sink adds: no format string is read per line.
    const std::string_view level = toString(record.level);
    const std::string_view file = fileName(record.file);
    std::string line;
    line.reserve(timeLength + 2 + record.channel.size() + 2 + level.size() + 1 + file.size() + 1 + 10 + 1
                 + record.function.size() + 2 + 3 + record.message.size() + 1);
    appendTime(line, record.time);
    line.append(" [");
    line.append(record.channel);
    line.append("] ");
    line.append(level);
    line.push_back(' ');
    line.append(file);
    line.push_back(':');
    char number[10];
    const auto written = std::to_chars(number, number + sizeof number, record.line);
    line.append(number, written.ptr);
    line.push_back(' ');
    appendShortFunctionName(line, record.function);
    line.append(" - ");
    line.append(record.message);
    return line;
}

} // namespace korvana::platform
