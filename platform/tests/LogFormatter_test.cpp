#include <KorvanaPlatform/DetailedLogFormatter.h>
#include <KorvanaPlatform/LogHeaderElement.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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
    // A thread keeps the date and offset of the last second it wrote: lines of
    // one second, of the next, of an earlier one and of other days must each
    // read as their own local time, to the millisecond.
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
    // A thread remembers the short names of the last few places it logged
    // from: more places than it remembers, in turns, and a signature whose
    // text changes under the same storage, must each give their own name.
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
