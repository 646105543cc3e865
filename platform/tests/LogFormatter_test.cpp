#include <KorvanaPlatform/DetailedLogFormatter.h>
#include <KorvanaPlatform/LogHeaderElement.h>

#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>

using namespace korvana::platform;

TEST(DetailedLogFormatter, WritesTimeChannelLevelPlaceFunctionAndMessage)
{
    using namespace std::chrono;
    const auto time = sys_days(year(2026) / 12 / 14) + hours(5) + minutes(13) + seconds(5) + milliseconds(123);
    LogRecord record;
    record.time = time;
    record.channel = "Sync status";
    record.level = LogLevel::warning;
    record.file = "/home/dev/korvana/sync/src/Upload.cpp";
    record.function = "void korvana::sync::Uploader::start(int) const";
    record.line = 42;
    record.message = "upload started";

    const std::string line = DetailedLogFormatter::shared()->format(record);
    const std::regex shape(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.123 [+-]\d{4} \[Sync status\] WARNING Upload\.cpp:42 )"
                           R"(korvana::sync::Uploader::start\(\) - upload started$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;

    // The time is the local time of the record.
    const std::time_t clock = system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&clock, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(match[1].str(), expected);
    EXPECT_EQ(DetailedLogFormatter::shared(), DetailedLogFormatter::shared());
}

TEST(DetailedLogFormatter, WritesEachTimeStampOfABurstAsItsOwnSecondsLocalTime)
{
    // Lines written in a burst, of one second, of the next, of an earlier one
    // and of other days, must each read as their own local time, to the
    // millisecond.
    using namespace std::chrono;
    const auto base = sys_days(year(2026) / 3 / 29) + hours(0) + minutes(59) + seconds(59);
    const std::vector<system_clock::time_point> times{
        base + milliseconds(0),   base + milliseconds(7),   base + milliseconds(999),
        base + milliseconds(1000), base + milliseconds(1001), base + milliseconds(54),
        base + hours(1) + milliseconds(500), base + days(200) + milliseconds(10),
        sys_days(year(1999) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + milliseconds(999),
        sys_days(year(2000) / 1 / 1) + milliseconds(1), base + milliseconds(7)};
    for (const auto time : times) {
        const auto since = time.time_since_epoch();
        const auto whole = floor<seconds>(since);
        const std::time_t clock = static_cast<std::time_t>(whole.count());
        std::tm local{};
        localtime_r(&clock, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        const long offset = local.tm_gmtoff / 60;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%s.%03d %c%02ld%02ld", stamp,
                      static_cast<int>(duration_cast<milliseconds>(since - whole).count()), offset < 0 ? '-' : '+',
                      std::labs(offset) / 60, std::labs(offset) % 60);
        EXPECT_EQ(DetailedLogFormatter::formatTime(time), expected);
    }
}

TEST(DetailedLogFormatter, NamesTheFunctionOfEachLineOfABurstFromManyPlaces)
{
    // Lines from many places, in turns, and a signature whose text changes
    // under the same storage, must each give their own name.
    std::vector<std::string> signatures;
    for (int place = 0; place < 11; ++place) {
        signatures.push_back("void korvana::sync::Place" + std::to_string(place) + "::run(int) const");
    }
    signatures.push_back("auto korvana::api::Request::start()::<lambda(korvana::platform::HttpResult)>");
    signatures.push_back("");
    std::string reused = "void korvana::Reused::first()";
    for (int round = 0; round < 3; ++round) {
        for (const auto& signature : signatures) {
            LogRecord record;
            record.level = LogLevel::error;
            record.channel = "API";
            record.file = "src/Place.cpp";
            record.line = 7;
            record.function = signature;
            record.message = "m";
            const std::string line = DetailedLogFormatter::shared()->format(record);
            const std::string expected =
                " [API] ERROR Place.cpp:7 " + LogFormatter::shortFunctionName(signature) + " - m";
            ASSERT_TRUE(line.ends_with(expected)) << line;
            EXPECT_EQ(line.size(), DetailedLogFormatter::formatTime(record.time).size() + expected.size()) << line;
        }
        LogRecord record;
        record.function = reused;
        EXPECT_NE(DetailedLogFormatter::shared()->format(record).find(" korvana::Reused::first() - "),
                  std::string::npos);
        reused.replace(reused.find("first"), 5, "again");
        record.function = reused;
        EXPECT_NE(DetailedLogFormatter::shared()->format(record).find(" korvana::Reused::again() - "),
                  std::string::npos);
        reused.replace(reused.find("again"), 5, "first");
    }
}

TEST(DetailedLogFormatter, WritesEveryLevelByItsName)
{
    const std::vector<std::pair<LogLevel, std::string>> table{
        {LogLevel::debug, " DEBUG "}, {LogLevel::info, " INFO "},
        {LogLevel::warning, " WARNING "}, {LogLevel::error, " ERROR "}};
    for (const auto& [level, name] : table) {
        LogRecord record;
        record.level = level;
        EXPECT_NE(DetailedLogFormatter::shared()->format(record).find(name), std::string::npos) << name;
    }
}

TEST(LogFormatter, ShortensCompilerSignaturesAndPaths)
{
    const std::vector<std::pair<std::string, std::string>> functions{
        {"void korvana::sync::Uploader::start(int) const", "korvana::sync::Uploader::start()"},
        {"int main()", "main()"},
        {"std::map<int, std::basic_string<char> > lookup(const std::map<int, int>&)", "lookup()"},
        {"korvana::Node::Node(std::string)", "korvana::Node::Node()"},
        {"void korvana::Matcher::operator()(int) const", "korvana::Matcher::operator()"},
        {"korvana::Queue::run()::<lambda()>", "korvana::Queue::run()"},
        {"void apply(T) [with T = int]", "apply()"},
        {"", ""},
    };
    for (const auto& [signature, expected] : functions) {
        EXPECT_EQ(LogFormatter::shortFunctionName(signature), expected) << signature;
    }
    EXPECT_EQ(LogFormatter::fileName("/a/b/File.cpp"), "File.cpp");
    EXPECT_EQ(LogFormatter::fileName("File.cpp"), "File.cpp");
}

TEST(LogHeaderElement, ListsEveryElementInItsFixedOrder)
{
    const auto& all = LogHeaderElement::all();
    const std::vector<LogHeaderElement> expected{
        LogHeaderElement::applicationName, LogHeaderElement::applicationVersion, LogHeaderElement::system,
        LogHeaderElement::host, LogHeaderElement::processIdentifier, LogHeaderElement::date};
    EXPECT_EQ(all, expected);
    std::vector<std::string_view> titles;
    for (const auto element : all) {
        titles.push_back(element.title());
    }
    EXPECT_EQ(titles, (std::vector<std::string_view>{"Application", "Version", "System", "Host", "Process", "Date"}));
}

namespace {

std::chrono::system_clock::time_point utcTime(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms)
{
    using namespace std::chrono;
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

} // namespace

TEST(DetailedLogFormatter, WritesExactlyTheseLines)
{
    const std::string longMessage(20000, 'x');
    struct Case {
        const char* zone;
        std::chrono::system_clock::time_point time;
        std::string_view channel;
        LogLevel level;
        std::string_view file;
        std::string_view function;
        std::uint32_t line;
        std::string_view message;
        std::string expected;
    };
    const auto at = utcTime(2026, 12, 14, 5, 13, 5, 123);
    const std::vector<Case> table{
        {"UTC0", at, "Sync status", LogLevel::warning, "/home/dev/korvana/sync/src/Upload.cpp",
         "void korvana::sync::Uploader::start(int) const", 42, "upload started",
         "2026-12-14 05:13:05.123 +0000 [Sync status] WARNING Upload.cpp:42 korvana::sync::Uploader::start() - "
         "upload started"},
        // The same instant in other zones, one after the other: each line has its own zone's time.
        {"IST-5:30", at, "API", LogLevel::error, "api/src/HttpSessionManager.cpp",
         "void korvana::api::HttpSessionManager::verifyBadRequestWithUnathorizedResponse(const Response&)", 159,
         "{\"code\":\"404\"} for url: https://h/2.1/meta?path=%2Ff",
         "2026-12-14 10:43:05.123 +0530 [API] ERROR HttpSessionManager.cpp:159 "
         "korvana::api::HttpSessionManager::verifyBadRequestWithUnathorizedResponse() - {\"code\":\"404\"} for url: "
         "https://h/2.1/meta?path=%2Ff"},
        {"XST+3:15", at, "JSON", LogLevel::debug, "KorvanaRequest.cpp", "int main()", 7, "a\nsecond line\n",
         "2026-12-14 01:58:05.123 -0315 [JSON] DEBUG KorvanaRequest.cpp:7 main() - a\nsecond line\n"},
        {"UTC0", at, "JSON", LogLevel::info, "a/b.cpp", "void f()", 4294967295U, "{} {0} {:x} }{",
         "2026-12-14 05:13:05.123 +0000 [JSON] INFO b.cpp:4294967295 f() - {} {0} {:x} }{"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utcTime(2026, 7, 1, 12, 0, 0, 7), "Größe ✓", LogLevel::info, "x.cpp",
         "auto k::Q::operator()() const", 1, "Größe 😀",
         "2026-07-01 14:00:00.007 +0200 [Größe ✓] INFO x.cpp:1 k::Q::operator() - Größe 😀"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utcTime(2026, 1, 31, 23, 59, 59, 999), "C", LogLevel::warning, "x.cpp",
         "k::Queue::run()::<lambda()>", 10, "",
         "2026-02-01 00:59:59.999 +0100 [C] WARNING x.cpp:10 k::Queue::run() - "},
        // Before the epoch, and the date line crossed backwards.
        {"UTC0", utcTime(1969, 12, 31, 23, 59, 59, 999), "", LogLevel::info, "", "", 0, "",
         "1969-12-31 23:59:59.999 +0000 [] INFO :0  - "},
        {"XST+3:15", utcTime(1970, 1, 1, 0, 0, 0, 0), "C", LogLevel::error, "f.cpp", "void g()", 3, "m",
         "1969-12-31 20:45:00.000 -0315 [C] ERROR f.cpp:3 g() - m"},
        {"UTC0", at, "Long", LogLevel::info, "f.cpp", "void g()", 3, longMessage,
         "2026-12-14 05:13:05.123 +0000 [Long] INFO f.cpp:3 g() - " + longMessage},
    };
    for (const auto& entry : table) {
        const korvana::platform::testing::ScopedTimeZone zone(entry.zone);
        LogRecord record;
        record.time = entry.time;
        record.channel = entry.channel;
        record.level = entry.level;
        record.file = entry.file;
        record.function = entry.function;
        record.line = entry.line;
        record.message = entry.message;
        EXPECT_EQ(DetailedLogFormatter::shared()->format(record), entry.expected) << entry.zone;
        EXPECT_EQ(DetailedLogFormatter::formatTime(entry.time), entry.expected.substr(0, 29)) << entry.zone;
    }
}

namespace {

/// The function name shortening as first written (two passes, a string per
/// step): the reference the compact one must agree with.
std::string referenceShortFunctionName(std::string_view signature)
{
    if (signature.empty()) {
        return {};
    }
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
    std::string result(name.substr(start));
    if (!result.ends_with("()")) {
        result += "()";
    }
    return result;
}

} // namespace

TEST(LogFormatter, ShortFunctionNamesAgreeWithTheReferenceOnRandomSignatures)
{
    // Pieces that steer the scan: template brackets, spaces, parentheses and "operator".
    const std::vector<std::string_view> pieces{"<", ">", "(", ")", " ", "operator", "()", "a", "k::", "<lambda()>",
                                               "operator<", "operator()", "const", "::"};
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245U + 12345U;
        return (state >> 16) & 0x7fffU;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string signature;
        const auto count = next() % 12;
        for (std::uint32_t i = 0; i < count; ++i) {
            signature += pieces[next() % pieces.size()];
        }
        ASSERT_EQ(LogFormatter::shortFunctionName(signature), referenceShortFunctionName(signature)) << signature;
    }
}
