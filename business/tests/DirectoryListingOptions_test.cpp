/*
 * Checks the conversions that a directory listing request rests on, without any server. A stored
 * number or raw value becomes a sort option, the option becomes a server field, a limits text
 * becomes offset and amount, and a listing kind with its sorts becomes the query parameters.
 * Tables of cases walked by a loop carry the bulk of the checks, so a new rule is usually one more
 * row. The settings test alone writes to disk, in a folder named after its process; the others
 * work on plain values.
 */
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/ItemServices.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

namespace korvana::business {
namespace {

using namespace DirectoryListing;
using Limits = Options::Limits;

TEST(DirectoryListingOptions, StoredSortOptionsReadBackOrFallBackToNameAscending)
{
    const auto folder = std::filesystem::temp_directory_path() / ("listing-sort-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    settings::KorvanaSettingsManager settings(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(folder / "suite.json")),
        std::nullopt, true, platform::Keychain::inMemory());
    // Has to come before the loop: every row below writes to this same settings object, so only
    // here is nothing stored yet.
    EXPECT_EQ(sortOptionFromSettings(settings), SortOption::nameAscending) << "nothing stored";
    struct Case {
        settings::Number stored;
        SortOption expected;
    };
    // Values 0 to 5 name an option; 6 and -1 lie just outside and read as nameAscending instead of
    // failing. The 6 follows a stored 5, so a write that was ignored would show up as
    // sizeDescending. The floating-point 4.0 counts as 4.
    const Case cases[] = {
        {settings::Number(3), SortOption::dateDescending}, {settings::Number(0), SortOption::nameAscending},
        {settings::Number(5), SortOption::sizeDescending}, {settings::Number(6), SortOption::nameAscending},
        {settings::Number(-1), SortOption::nameAscending}, {settings::Number(4.0), SortOption::sizeAscending},
    };
    for (const auto& c : cases) {
        settings.setSortOption(c.stored);
        EXPECT_EQ(sortOptionFromSettings(settings), c.expected) << c.stored.integerValue();
    }
    // The checks above do not end the test when they fail, so the folder is removed after a
    // mismatch too.
    std::filesystem::remove_all(folder);
}

TEST(DirectoryListingOptions, SortOptionsKeepTheirRawValuesAndServerFields)
{
    // The index is the raw value. Even values sort ascending and the odd value after each is the
    // same field descending, marked by a minus: 2 is "mtime", 3 is "-mtime".
    const char* fields[] = {"name", "-name", "mtime", "-mtime", "size", "-size"};
    for (std::int64_t raw = 0; raw < 6; ++raw) {
        const auto option = sortOptionFromRawValue(raw);
        ASSERT_TRUE(option) << raw;
        EXPECT_EQ(allSortOptions[static_cast<std::size_t>(raw)], *option);
        EXPECT_EQ(rawValue(*option), raw);
        EXPECT_EQ(sortField(*option), fields[raw]);
    }
    // Unlike the read from settings, this conversion gives no option for a value outside 0 to 5;
    // choosing a default is left to the caller.
    for (const std::int64_t raw : {-1L, 6L, 100L}) {
        EXPECT_FALSE(sortOptionFromRawValue(raw)) << raw;
    }
    EXPECT_EQ(defaultSortOption, SortOption::nameAscending);
}

TEST(DirectoryListingOptions, LimitsTextsReadAsOffsetAndAmount)
{
    struct Case {
        std::optional<std::string_view> text;
        std::optional<Limits> expected;
    };
    // The first part is the offset and the last part the amount; parts between them are not even
    // parsed, so "1,x,3" gives 1 and 3. A lone "20" serves as both. Each number may have one sign,
    // but a space, a trailing letter, an empty part or a value too large for 64 bits leaves no
    // limits at all.
    const Case cases[] = {
        {"0,5000", Limits{0, 5000}},
        {"20", Limits{20, 20}},
        {"1,2,3", Limits{1, 3}},
        {"+7,-1", Limits{7, -1}},
        {"-3,+4", Limits{-3, 4}},
        {",5000", std::nullopt},
        {"0,", std::nullopt},
        {"", std::nullopt},
        {"a,5", std::nullopt},
        {"5,1x", std::nullopt},
        {" 5,1", std::nullopt},
        {"+,1", std::nullopt},
        {"+-1,1", std::nullopt},
        {"1,x,3", Limits{1, 3}},
        {"99999999999999999999,1", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Limits::from(c.text), c.expected) << (c.text ? *c.text : "no text");
    }
}

TEST(DirectoryListingOptions, KindsAskForTheirFieldsMembersAndSort)
{
    const auto full = APIQuerys::directoryFullListing();
    struct Case {
        Kind kind;
        SortOption sort;
        TypeSortOption typeSort;
        nlohmann::json expected;
    };
    // The type sort stands before the item sort and has its own sign, so descending type with
    // descending size gives "-type,-size". Objects are compared whole: a key absent from a row,
    // such as "members" for a search, must be absent from the query.
    const Case cases[] = {
        {Kind::full, SortOption::sizeDescending, TypeSortOption::descending,
         {{"fields", full}, {"sort", "-type,-size"}, {"members", "dir,file"}}},
        {Kind::full, SortOption::dateDescending, TypeSortOption::ascending,
         {{"fields", full}, {"sort", "type,-mtime"}, {"members", "dir,file"}}},
        {Kind::basic, SortOption::nameDescending, TypeSortOption::ascending,
         {{"fields", APIQuerys::directoryInfo()}, {"sort", "type,-name"}, {"members", "none"}}},
        {Kind::directoriesOnly, SortOption::sizeAscending, TypeSortOption::ascending,
         {{"fields", full}, {"members", "dir"}}},
        {Kind::filesOnly, SortOption::dateAscending, TypeSortOption::descending,
         {{"fields", full}, {"members", "file"}}},
        {Kind::fileMHashOnly, SortOption::nameAscending, TypeSortOption::ascending,
         {{"fields", "members.mhash"}, {"sort", "type,name"}, {"members", "file"}}},
        {Kind::search, SortOption::sizeDescending, TypeSortOption::descending, {{"fields", APIQuerys::search()}}},
    };
    for (const auto& c : cases) {
        const auto parameters = queryParameters(c.kind, c.sort, c.typeSort);
        EXPECT_EQ(parameters, c.expected) << kindName(c.kind);
        for (const auto& [key, value] : parameters.items()) {
            EXPECT_TRUE(value.is_string()) << key;
        }
    }
    // Directories-only and files-only never carry a sort, whatever is asked.
    for (const auto sort : allSortOptions) {
        for (const auto typeSort : {TypeSortOption::ascending, TypeSortOption::descending}) {
            EXPECT_FALSE(queryParameters(Kind::directoriesOnly, sort, typeSort).contains("sort"));
            EXPECT_FALSE(queryParameters(Kind::filesOnly, sort, typeSort).contains("sort"));
        }
    }
}

TEST(DirectoryListingOptions, MembersMapToTheirListingKindAndOptionsStartUnfiltered)
{
    EXPECT_EQ(kindOfMembers(Options::Members::all), Kind::full);
    EXPECT_EQ(kindOfMembers(Options::Members::directoriesOnly), Kind::directoriesOnly);
    EXPECT_EQ(kindOfMembers(Options::Members::filesOnly), Kind::filesOnly);
    const Options options{Limits{10, 20}, Options::SkipOption::cloud, Options::Members::filesOnly};
    EXPECT_FALSE(options.onlyEncryptedItems);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(options.limits, (Limits{10, 20}));
    EXPECT_EQ(Options{}.limits, (Limits{0, 5000})) << "one page unless the caller asks otherwise";
}

} // namespace
} // namespace korvana::business
