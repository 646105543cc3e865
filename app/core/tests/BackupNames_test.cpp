/*
 * Checks the texts the program makes and accepts: backup names, the computer name they start from,
 * configuration values, and the formatting of dates, percentages and byte counts. Most tests are
 * tables of inputs with the expected result, chosen at the borders of a rule. The default backup
 * name joins the computer name and a suffix, and falls back to the suffix alone when the validity
 * check refuses the result. Tests of formatted text set the process's locale and time zone before
 * the first use of a formatter.
 */
#include <KorvanaAppCore/BackupNames.h>
#include <KorvanaAppCore/KvConfigurationProvider.h>
#include <KorvanaAppCore/ShellFormatters.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <fstream>

namespace korvana::app {
namespace {

// Builds the long names for the length limits. The piece may be several bytes or code points, so
// the count is of pieces, not of bytes.
std::string repeated(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

// The formatters take the process's locale and time zone when first used.
void useEnglishInUTC()
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // ICU takes ownership of the new zone, so it must not be deleted here.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
}

// Line breaks and other control characters are not white space here, and neither are the
// zero-width space U+200B and U+FEFF, whatever their names suggest.
TEST(BackupNameFormatter, WhiteSpaceIsTheSpaceSeparatorsAndTheTab)
{
    struct Case {
        char32_t character;
        bool whiteSpace;
    };
    const Case cases[] = {
        {U' ', true},       {U'\t', true},      {U'\u00A0', true},  {U'\u2003', true},  {U'\u202F', true},
        {U'\u3000', true},  {U'\n', false},     {U'\r', false},     {U'\v', false},     {U'\f', false},
        {U'\u0085', false}, {U'\u2028', false}, {U'\u2029', false}, {U'\u200B', false}, {U'\uFEFF', false},
        {U'a', false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupNameFormatter::isWhiteSpace(c.character), c.whiteSpace)
            << "U+" << std::hex << static_cast<std::uint32_t>(c.character);
    }
}

// The cases cover a name that is empty or blank, a blank at either end, characters other than
// letters, digits, marks and white space, and more than 255 characters.
TEST(BackupNameFormatter, ValidNamesFollowTheFourRules)
{
    struct Case {
        std::string name;
        bool valid;
    };
    // Length is counted in characters as a reader sees them: 255 times "e" with a combining accent
    // is 510 code points and 765 bytes, yet it is valid, and one more is not. The string with a
    // zero byte needs its explicit length of 8, or it would end at "Mac".
    const Case cases[] = {
        {"Studio Backup", true},
        {"", false},
        {" \t \u3000", false},                // only white space
        {" Studio", false},                    // begins with a blank
        {"Studio ", false},                    // ends with a blank
        {"\tStudio", true},                    // only a blank is refused at the ends
        {"Studio\t", true},
        {"Studio\u00A0Backup", true},          // another space separator
        {"Anna's Mac", false},                 // punctuation
        {"Mac-Book", false},
        {"Mac\nBook", false},                  // a line break is no white space here
        {"Ünïcödé 名前 ٣٤ Ωμέγα", true},       // letters and digits of any script
        {"e\u0301te\u0301", true},             // combining marks
        {"Mac 💻", false},
        {"Mac\u200B", false},
        {std::string("Mac\0Book", 8), false},
        {"Mac\xC3", false},                    // not UTF-8
        {"\xFF\xFE", false},
        {repeated("a", 255), true},
        {repeated("a", 256), false},
        {repeated("\u00E9", 255), true},       // 255 characters of two bytes
        {repeated("e\u0301", 255), true},      // 255 characters of two code points
        {repeated("e\u0301", 256), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupNameFormatter::isValidBackupName(c.name), c.valid) << "\"" << c.name << "\"";
    }
}

TEST(BackupNameFormatter, DefaultNameIsTheComputerNameAndSuffixWhenValid)
{
    EXPECT_EQ(defaultBackupName("Backup", "Studio"), "Studio Backup");
    EXPECT_EQ(defaultBackupName("Backup", "Anna's MacBook"), "Backup");
    EXPECT_EQ(defaultBackupName("Backup", "studio-42"), "Backup");
    EXPECT_EQ(defaultBackupName("Backup", std::nullopt), "Backup");
    // The suffix and its space add 7 characters, so 248 gives exactly 255 and is kept, while 249
    // gives 256 and falls back to the suffix.
    EXPECT_EQ(defaultBackupName("Backup", repeated("a", 248)), repeated("a", 248) + " Backup");
    EXPECT_EQ(defaultBackupName("Backup", repeated("a", 249)), "Backup") << "256 characters";
    // Whatever the machine is called, the name is valid or the suffix.
    const auto made = C::defaultBackupName("Backup");
    EXPECT_TRUE(made == "Backup" || (made.ends_with(" Backup") && BackupNameFormatter::isValidBackupName(made)));
}

// The pretty name may be quoted, escaped or followed by a carriage return, and the last entry
// wins. An empty or commented entry counts as absent, so the host name is used, and an empty host
// name gives none.
TEST(BackupNameFormatter, ComputerNameIsThePrettyHostNameElseTheHostName)
{
    platform::testing::TemporaryFolder folder;
    struct Case {
        const char* machineInfo; // none: no file
        std::optional<std::string> hostName;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Anna's \\\"Studio\\\"\"\nCHASSIS=laptop\n", "anna-pc", "Anna's \"Studio\""},
        {"PRETTY_HOSTNAME='Studio Mac'\n", "anna-pc", "Studio Mac"},
        {"PRETTY_HOSTNAME=Studio\r\n", "anna-pc", "Studio"},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "anna-pc", "Second"},
        {"PRETTY_HOSTNAME=\"\"\n", "anna-pc", "anna-pc"},
        {"CHASSIS=desktop\n", "anna-pc", "anna-pc"},
        {"# PRETTY_HOSTNAME=Commented\n", "anna-pc", "anna-pc"},
        {nullptr, "anna-pc", "anna-pc"},
        {nullptr, "", std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machineInfo ? c.machineInfo : "(no file)");
        // Numbered per case, so that the cases without a file look for one that was never written.
        const auto path = folder.path() / ("machine-info-" + std::to_string(index++));
        if (c.machineInfo) {
            // Written in binary mode, so the "\r\n" of one case reaches the parser unchanged.
            std::ofstream(path, std::ios::binary) << c.machineInfo;
        }
        EXPECT_EQ(computerName(path, c.hostName), c.expected);
    }
    EXPECT_TRUE(computerName().has_value()) << "a machine has a host name";
}

TEST(KvConfigurationProvider, InfoValueIsATextOrEmpty)
{
    // The number and the flag are there to show that values of another type read as empty and are
    // not converted to text.
    const KvConfigurationProvider provider({{"AppGroupIdentifier", std::string("group.test")},
                                            {"CFBundleShortVersionString", std::string("2.4.1")},
                                            {"CFBundleVersion", std::string("381")},
                                            {"Number", 5LL},
                                            {"Flag", true}});
    EXPECT_EQ(provider.infoValue("AppGroupIdentifier"), "group.test");
    EXPECT_EQ(provider.infoValue("Number"), "");
    EXPECT_EQ(provider.infoValue("Flag"), "");
    EXPECT_EQ(provider.infoValue("Missing"), "");
    // The trailing space belongs to the format, and it stays, with the brackets, when both values
    // are missing.
    EXPECT_EQ(provider.versionString(), "2.4.1 (381) ");
    EXPECT_EQ(KvConfigurationProvider({}).versionString(), " () ");

    // The build's constants are all set.
    const auto& shared = KvConfigurationProvider::shared();
    for (const char* key : {"AppGroupIdentifier", "AppBundleIdentifier", "TokenKeychainAccount",
                            "LaunchHelperBundleIdentifier", "FinderExtensionBundleIdentifier",
                            "CFBundleShortVersionString", "CFBundleVersion"}) {
        // An identifier left out of the build would read as empty and fail here under its own
        // name.
        EXPECT_FALSE(shared.infoValue(key).empty()) << key;
    }
}

TEST(SharedConstants, ListsIntervalAndDateFormat)
{
    EXPECT_EQ(C::shareDaysValidLimits, (std::array<int, 8>{1, 3, 5, 7, 10, 30, 60, 90}));
    EXPECT_EQ(C::shareMaxDownloadsLimits, (std::array<int, 8>{1, 3, 5, 10, 50, 100, 200, 1000}));
    EXPECT_EQ(C::updateCheckInterval, 14400.0);

    // Has to come before the date is formatted, since a formatter keeps the locale it was first
    // used with.
    useEnglishInUTC();
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1704207845)); // 2024-01-02 15:04:05
    // The character before "PM" is the narrow no-break space U+202F, not an ordinary space.
    EXPECT_EQ(C::formatDate(time), "Jan 2, 2024, 3:04:05\u202FPM");
}

TEST(SharedConstants, BackupProgressFormatters)
{
    useEnglishInUTC();
    // Rounds to whole percents: 99.9 becomes 100, so "100%" can appear before the work is
    // complete, and 0.4 becomes 0.
    EXPECT_EQ(ShellFormatters::percent(0.999), "100%");
    EXPECT_EQ(ShellFormatters::percent(0.004), "0%");
    EXPECT_EQ(ShellFormatters::percent(0.5), "50%");
    EXPECT_EQ(ShellFormatters::percent(1.0), "100%");
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // Units step by 1000. KB has no decimals, MB has up to one and GB up to two, with trailing
    // zeros dropped. Rounding comes before the choice of unit: 999499 is 999 KB, but 999500 would
    // round to 1000 KB and so becomes 1 MB. Halves go up, as 1.25 MB to "1.3 MB" shows.
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {1'250'000, "1.3 MB"},
        {1'000'000'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {5'000'000'000'000, "5 TB"},
        {-2000, "-2 KB"},
        {INT64_MAX, "9.22 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellFormatters::byteCount(c.bytes), c.text) << c.bytes;
    }
}

} // namespace
} // namespace korvana::app
