/*
 * Checks how byte counts become short texts such as "1.5 KB" for a given locale and set of
 * options. A table of boundary counts runs under an English and a German locale, and further tests
 * cover the default locale, values of dynamic type and use from many threads. The default locale
 * is settled once per process, so its environment variables can only be tested in child processes.
 */
#include <KorvanaCommon/KorvanaByteFormatter.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <any>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace korvana::common {
namespace {

using Options = KorvanaByteFormatter::Options;

// One count with its expected text in both locales, which differ only in the decimal separator.
struct Case {
    std::int64_t count;
    Options options;
    const char* english;
    const char* german;
};

TEST(KorvanaByteFormatter, BoundariesUnderFixedLocales)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // The unit is the largest power of 1024 that the count reaches, and it is chosen before
    // rounding. Thus 1048575 stays in KB and its 1023.999 is shown as 1024 KB, not as 1 MB. The
    // maximum, just under 8 times 2^60, rounds to 8 EB. At most one fraction digit appears, and
    // none if it is zero. Negative counts are never scaled: -1536 stays in bytes.
    const std::vector<Case> cases{
        {0, Options::valueAndUnit, "0 B", "0 B"},
        {8, Options::valueAndUnit, "8 B", "8 B"},
        {1023, Options::valueAndUnit, "1023 B", "1023 B"},
        {1023, Options::unitOnly, "B", "B"},
        {1024, Options::valueAndUnit, "1 KB", "1 KB"},
        {1536, Options::valueAndUnit, "1.5 KB", "1,5 KB"},
        {1126, Options::valueAndUnit, "1.1 KB", "1,1 KB"},  // 1.0996 rounds to 1.1
        {1075, Options::valueAndUnit, "1 KB", "1 KB"},      // 1.0498 rounds to 1.0, shown without fraction
        {1100, Options::valueAndUnit, "1.1 KB", "1,1 KB"},  // 1.0742
        {1048575, Options::valueAndUnit, "1024 KB", "1024 KB"}, // no grouping separator
        {1048576, Options::valueAndUnit, "1 MB", "1 MB"},
        {1572864, Options::valueAndUnit, "1.5 MB", "1,5 MB"},
        {1572864, Options::valueAndUnitWithoutSpaceSeparator, "1.5MB", "1,5MB"},
        {1572864, Options::valueOnly, "1.5", "1,5"},
        {1572864, Options::unitOnly, "MB", "MB"},
        {std::int64_t{1} << 30, Options::valueAndUnit, "1 GB", "1 GB"},
        {std::int64_t{1} << 40, Options::valueAndUnit, "1 TB", "1 TB"},
        {std::int64_t{1} << 50, Options::valueAndUnit, "1 PB", "1 PB"},
        {std::int64_t{1} << 60, Options::valueAndUnit, "1 EB", "1 EB"},
        {max, Options::valueAndUnit, "8 EB", "8 EB"},
        {max, Options::unitOnly, "EB", "EB"},
        {-1, Options::valueAndUnit, "-1 B", "-1 B"},
        {-1536, Options::valueAndUnitWithoutSpaceSeparator, "-1536B", "-1536B"},
        {min, Options::valueOnly, "-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& [locale, german] : {std::pair{"en_US", false}, std::pair{"de_DE", true}}) {
        for (const Case& c : cases) {
            const KorvanaByteFormatter formatter(c.options, locale);
            EXPECT_EQ(formatter.string(c.count), german ? c.german : c.english)
                << locale << " count " << c.count << " options " << static_cast<int>(c.options);
        }
    }
}

TEST(KorvanaByteFormatter, OptionsCanBeChanged)
{
    KorvanaByteFormatter formatter(Options::valueAndUnit, "en_US");
    EXPECT_EQ(formatter.options(), Options::valueAndUnit);
    formatter.setOptions(Options::unitOnly);
    EXPECT_EQ(formatter.options(), Options::unitOnly);
    // The new options apply to the same formatter from the next call on.
    EXPECT_EQ(formatter.string(std::int64_t{5} << 30), "GB");
}

TEST(KorvanaByteFormatter, DefaultLocaleGivesAText)
{
    // The user's locale decides the separator; the digits and unit do not change.
    const KorvanaByteFormatter formatter(Options::valueAndUnit);
    const std::string text = formatter.string(1536);
    // Six characters are the two digits, a separator of one byte, the space and the two-letter
    // unit; the separator itself is left open.
    EXPECT_TRUE(text.starts_with("1") && text.ends_with("5 KB") && text.size() == 6) << text;
    EXPECT_EQ(KorvanaByteFormatter(Options::unitOnly).string(1536), "KB");
}

TEST(KorvanaByteFormatterDeathTest, DefaultLocaleFollowsTheNumericCategory)
{
    // The default formatter is made once per process, so each case runs in a
    // fresh one: LC_ALL wins over LC_NUMERIC, which wins over LANG.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process. It first clears the three variables, so that the settings of the
    // machine running the tests cannot leak in, and then sets only those of the case.
    const auto textUnder = [](std::initializer_list<std::pair<const char*, const char*>> environment) {
        for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
            unsetenv(name);
        }
        for (const auto& [name, value] : environment) {
            setenv(name, value, 1);
        }
        // EXPECT_EXIT matches its pattern against standard error, so the text has to go there. The
        // brackets pin both ends, since the pattern may otherwise match just a part of the output.
        std::fprintf(stderr, "[%s]", KorvanaByteFormatter(Options::valueAndUnit).string(1536).c_str());
        std::exit(0);
    };
    EXPECT_EXIT(textUnder({{"LANG", "de_DE.UTF-8"}}), ::testing::ExitedWithCode(0), "\\[1,5 KB\\]");
    EXPECT_EXIT(textUnder({{"LANG", "de_DE.UTF-8"}, {"LC_NUMERIC", "en_US.UTF-8"}}), ::testing::ExitedWithCode(0),
        "\\[1\\.5 KB\\]");
    EXPECT_EXIT(textUnder({{"LC_NUMERIC", "en_US.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}), ::testing::ExitedWithCode(0),
        "\\[1,5 KB\\]");
    EXPECT_EXIT(textUnder({{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}), ::testing::ExitedWithCode(0), "\\[1\\.5 KB\\]");
}

TEST(KorvanaByteFormatter, StringForDynamicValues)
{
    const KorvanaByteFormatter formatter(Options::valueAndUnit, "en_US");
    // The largest 64-bit integer, 2^63 - 1, has no exact double, so the upper bound has to be
    // tested against 2^63 itself and exclude it. The lower bound, -2^63, is exact and still
    // converts.
    constexpr double twoTo63 = 9223372036854775808.0;
    // std::any matches exact types only, so int, long long and std::int64_t are tried separately.
    // Doubles lose their fraction before formatting. Infinities, NaN, text and an empty value give
    // no result.
    const std::vector<std::pair<std::any, std::optional<std::string>>> cases{
        {std::int64_t{1536}, "1.5 KB"},
        {1024LL, "1 KB"},
        {1023, "1023 B"},
        {1536.9, "1.5 KB"},     // fraction dropped: 1536
        {1023.99, "1023 B"},
        {-1.9, "-1 B"},         // toward zero
        {-twoTo63, "-9223372036854775808 B"},
        {twoTo63, std::nullopt}, // first value past the signed range
        {1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::string("1024"), std::nullopt},
        {std::any(), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(formatter.string(cases[i].first), cases[i].second) << "case " << i;
    }
}

TEST(KorvanaByteFormatter, SharedFormattersAreUsableFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(6, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // Each thread writes only to its own element, and the vector keeps its size, so the
        // counters need no lock. They are read after the joins.
        threads.emplace_back([t, &failures] {
            const bool german = t % 2 == 0;
            for (int i = 0; i < 300; ++i) {
                // New formatters for fresh locales race on the shared table too.
                const KorvanaByteFormatter formatter(Options::valueAndUnit,
                    german ? (i % 3 == 0 ? "de_AT" : "de_DE") : (i % 3 == 0 ? "en_GB" : "en_US"));
                // 1536 is too small to need a grouping separator, so both locales of a language
                // must give the same text.
                if (formatter.string(1536) != (german ? "1,5 KB" : "1.5 KB")) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const int count : failures) {
        EXPECT_EQ(count, 0);
    }
}

} // namespace
} // namespace korvana::common
