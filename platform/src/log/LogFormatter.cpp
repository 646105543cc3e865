#include "KorvanaPlatform/DetailedLogFormatter.h"
#include "KorvanaPlatform/LogFormatter.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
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
    if (signature.empty()) {
        return {};
    }
    // The name ends at the parameter list: the first "(" outside template
    // arguments, except the one of "operator()" itself.
    std::size_t end = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            if (signature.substr(0, i).ends_with("operator") && signature.substr(i).starts_with("()")) {
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    std::string_view name = signature.substr(0, end);
    // The return type ends at the last space outside template arguments.
    std::size_t start = 0;
    depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
        }
    }
    name = name.substr(start);
    std::string result(name);
    if (!result.ends_with("()")) {
        result += "()";
    }
    return result;
}

std::shared_ptr<DetailedLogFormatter> DetailedLogFormatter::shared()
{
    // Never destroyed: a worker thread may still log while the process exits.
    static const auto* const instance = new std::shared_ptr<DetailedLogFormatter>(std::make_shared<DetailedLogFormatter>());
    return *instance;
}

namespace {

/// Two decimal digits of `value` (0 to 99) at `out`.
void putTwoDigits(char* out, long value) noexcept
{
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

/// The parts of a time stamp that change once a second at most: the date and
/// time up to the seconds ("2026-12-14 05:13:05.") and the offset (" +0100").
/// Each thread keeps those of the last second it wrote, so a burst of lines
/// converts and formats the local time once a second instead of once a line
/// (the offset of a second is that second's, whatever the line's milliseconds).
struct SecondStamp {
    std::int64_t second = 0;
    bool known = false;
    std::string prefix;
    std::string offset;
};

const SecondStamp& stampOfSecond(std::int64_t second)
{
    thread_local SecondStamp stamp;
    if (stamp.known && stamp.second == second) {
        return stamp;
    }
    const std::time_t clock = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&clock, &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    const char sign = offsetMinutes < 0 ? '-' : '+';
    const long absoluteOffset = std::labs(offsetMinutes);
    stamp.prefix = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.", local.tm_year + 1900, local.tm_mon + 1,
                               local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    stamp.offset = fmt::format(" {}{:02}{:02}", sign, absoluteOffset / 60, absoluteOffset % 60);
    stamp.second = second;
    stamp.known = true;
    return stamp;
}

} // namespace

std::string DetailedLogFormatter::formatTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    const auto secondsSinceEpoch = floor<seconds>(sinceEpoch);
    const auto millis = duration_cast<milliseconds>(sinceEpoch - secondsSinceEpoch).count();
    const SecondStamp& stamp = stampOfSecond(static_cast<std::int64_t>(secondsSinceEpoch.count()));
    std::string text;
    text.reserve(stamp.prefix.size() + 3 + stamp.offset.size());
    text += stamp.prefix;
    char digits[3];
    digits[0] = static_cast<char>('0' + millis / 100);
    putTwoDigits(digits + 1, static_cast<long>(millis % 100));
    text.append(digits, sizeof digits);
    text += stamp.offset;
    return text;
}

namespace {

/// The short names of the functions a thread logged from last: a burst of
/// lines comes from a few places, whose signatures are shortened once each
/// instead of once a line. Looked up by the signature's text, so a signature
/// that is no compiler constant is never taken for another.
class ShortNames {
public:
    const std::string& of(std::string_view signature)
    {
        for (const auto& entry : entries_) {
            if (entry.known && entry.signature == signature) {
                return entry.name;
            }
        }
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.signature.assign(signature);
        entry.name = LogFormatter::shortFunctionName(signature);
        entry.known = true;
        return entry.name;
    }

private:
    struct Entry {
        bool known = false;
        std::string signature;
        std::string name;
    };
    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
};

} // namespace

std::string DetailedLogFormatter::format(const LogRecord& record) const
{
    thread_local ShortNames shortNames;
    // "{time} [{channel}] {level} {file}:{line} {function} - {message}"
    const std::string time = formatTime(record.time);
    const std::string_view level = toString(record.level);
    const std::string_view file = fileName(record.file);
    const std::string& function = shortNames.of(record.function);
    const auto line = fmt::format_int(record.line);
    std::string text;
    text.reserve(time.size() + record.channel.size() + level.size() + file.size() + line.size() + function.size() +
                 record.message.size() + 10);
    text.append(time).append(" [").append(record.channel).append("] ").append(level).append(" ").append(file);
    text.append(":").append(line.data(), line.size()).append(" ").append(function).append(" - ");
    text.append(record.message);
    return text;
}

} // namespace korvana::platform
