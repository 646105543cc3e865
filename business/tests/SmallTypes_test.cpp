/*
 * Checks small value types and helpers that mostly stand alone: percent decoding, role bit sets,
 * log channels, item hashes, file names, relative paths, sizes and progress. Most tests run a
 * table of inputs against expected results, with the edge cases spelled out as rows. The file name
 * test also depends on shared state: display names read a settings manager set for the whole type,
 * so it is installed before use and cleared afterwards.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/FileURLHelpers.h>
#include <KorvanaBusiness/ItemHashContainer.h>
#include <KorvanaBusiness/ItemNameComponents.h>
#include <KorvanaBusiness/SmallTypes.h>

#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace korvana::business {
namespace {

TEST(APIPercentDecoding, UTF8ThenLatin1ThenNothing)
{
    struct Case {
        const char* encoded;
        std::optional<std::string> decoded;
    };
    // Escapes are turned into bytes first, and if the result is not UTF-8 those bytes are read as
    // Latin-1. In the mixed case the bytes C3 A4 E4 are not valid UTF-8 because E4 lacks its
    // continuation bytes, so each becomes its own character: C3 gives C3 83, A4 gives C2 A4 and E4
    // gives C3 A4. In "%2541" only %25 is an escape, and the "%41" it leaves is not decoded again.
    const std::vector<Case> cases = {
        {"plain name.txt", "plain name.txt"},
        {"%C3%A4rger", "\xC3\xA4rger"},           // UTF-8 escapes
        {"%E4rger", "\xC3\xA4rger"},               // a Latin-1 byte, not UTF-8
        {"%C3%A4%E4", "\xC3\x83\xC2\xA4\xC3\xA4"}, // mixed: then Latin-1 for every escape
        {"a+b%2Bc", "a+b+c"},                      // "+" is not a space
        {"%2541", "%41"},                          // decoded once only
        {"100%", std::nullopt},                    // malformed escapes
        {"%G1", std::nullopt},
        {"%4", std::nullopt},
        {"\xC3 raw", std::nullopt},                // invalid UTF-8 as it stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(removingAPIPercentEncoding(c.encoded), c.decoded);
    }
}

TEST(UserRoles, BitSet)
{
    EXPECT_TRUE(UserRoles{0}.isEmpty());
    // The value 3 has two bits set, which the two roles share out without overlap. That is why
    // removing either role from it leaves exactly the other.
    const UserRoles both{3};
    EXPECT_TRUE(both.contains(UserRoles::admin()));
    EXPECT_TRUE(both.contains(UserRoles::owner()));
    EXPECT_EQ(UserRoles::admin().unionWith(UserRoles::owner()), both);
    EXPECT_EQ(both.subtracting(UserRoles::admin()), UserRoles::owner());
    EXPECT_TRUE(UserRoles::admin().isDisjoint(UserRoles::owner()));
    EXPECT_EQ(both.symmetricDifference(UserRoles::owner()), UserRoles::admin());
}

TEST(BusinessLog, SixteenChannelsCreatedOnce)
{
    const auto all = BusinessLog::allCases();
    // An ASSERT, since the lines below read fixed positions up to 14.
    ASSERT_EQ(all.size(), 16U);
    EXPECT_EQ(all.front()->name(), "Connectivity");
    EXPECT_EQ(all.back()->name(), "Business FPE");
    // Compares addresses, not names: looking a channel up by its enum value must give the same
    // object that the list holds. It also pins the sharing channel to position 11.
    EXPECT_EQ(&BusinessLog::channel(BusinessLogChannel::sharing), all[11].get());
    EXPECT_EQ(all[11]->name(), "Business Sharing");
    EXPECT_EQ(BusinessLog::allCases()[14], all[14]) << "the same channel object every time";
}

TEST(ItemHashContainer, FromServerItem)
{
    const auto full = nlohmann::json{{"mhash", "m"}, {"chash", "c"}, {"nhash", "n"}, {"mohash", "mo"}};
    const auto container = ItemHashContainer::fromAPI(&full);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->metaOnlyHash, "mo");

    // The meta-only hash is optional, so a value of the wrong type counts as absent and the
    // container is still made.
    const auto noMetaOnly = nlohmann::json{{"mhash", "m"}, {"chash", "c"}, {"nhash", "n"}, {"mohash", 3}};
    const auto withoutMetaOnly = ItemHashContainer::fromAPI(&noMetaOnly);
    ASSERT_TRUE(withoutMetaOnly);
    EXPECT_EQ(withoutMetaOnly->debugDescription(), "MetaHash: m ContentHash: c, NameHash: n, metaOnlyHash: nil");

    // The content hash is required. A number in its place gives no container at all, unlike the
    // wrong type for "mohash" above.
    const auto numericContent = nlohmann::json{{"mhash", "m"}, {"chash", 5}, {"nhash", "n"}};
    EXPECT_FALSE(ItemHashContainer::fromAPI(&numericContent));
    EXPECT_FALSE(ItemHashContainer::fromAPI(nullptr));
    const auto notObject = nlohmann::json::array({"mhash"});
    EXPECT_FALSE(ItemHashContainer::fromAPI(&notObject));
}

TEST(ItemHashContainer, EqualityComparesTheFieldsNotTheirHash)
{
    const ItemHashContainer a{"m", std::nullopt, "c", "n"};
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(a, (ItemHashContainer{"m", std::nullopt, "c", "n"}));
    EXPECT_EQ(a.hashValue(), (ItemHashContainer{"m", std::nullopt, "c", "n"}.hashValue()));
    EXPECT_NE(a, (ItemHashContainer{"m", "", "c", "n"})) << "an empty meta-only hash is not an absent one";
    // The same strings with the last two swapped: equality has to compare field by field, not as a
    // set of values.
    EXPECT_NE(a, (ItemHashContainer{"m", std::nullopt, "n", "c"}));
}

TEST(ItemNameComponents, SplittingAndDisplay)
{
    struct Case {
        const char* full;
        BasicItemType type;
        const char* name;
        const char* extension;
        const char* joined;
    };
    // The split is at the last dot, so "archive.tar.gz" gives "archive.tar" and "gz". A dot at the
    // very start or end does not split: ".hidden" and "notes." stay whole with an empty extension,
    // so that joining gives the original name back. Directories are split in the same way.
    const std::vector<Case> cases = {
        {"report.pdf", BasicItemType::file, "report", "pdf", "report.pdf"},
        {"archive.tar.gz", BasicItemType::file, "archive.tar", "gz", "archive.tar.gz"},
        {".hidden", BasicItemType::file, ".hidden", "", ".hidden"},
        {".config.json", BasicItemType::file, ".config", "json", ".config.json"},
        {"notes", BasicItemType::file, "notes", "", "notes"},
        {"notes.", BasicItemType::file, "notes.", "", "notes."},
        {"Photos.2019", BasicItemType::directory, "Photos", "2019", "Photos.2019"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        const ItemNameComponents components(c.full, c.type);
        EXPECT_EQ(components.name, c.name);
        EXPECT_EQ(components.extension, c.extension);
        EXPECT_EQ(components.fullName, c.joined);
    }
    // The type is part of equality, even where name and extension agree.
    EXPECT_NE(ItemNameComponents("a.b", BasicItemType::file), ItemNameComponents("a.b", BasicItemType::directory));
    EXPECT_FALSE(ItemNameComponents::make(std::nullopt, BasicItemType::file));

    const auto folder = std::filesystem::temp_directory_path() / ("business-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto settingsManager = std::make_shared<settings::KorvanaSettingsManager>(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
            platform::UserDefaults::atPath(folder / "suite.json")),
        std::nullopt, true, platform::Keychain::inMemory());
    // The manager is set for the type, not for one name, so it affects each display name asked for
    // from here on.
    ItemNameComponents::setSettingsManager(settingsManager);
    const ItemNameComponents file("report.pdf", BasicItemType::file);
    const ItemNameComponents directory("Photos.2019", BasicItemType::directory);
    // The setting is read when displayName() is called and not when the name is built: the same
    // object shows "report" now and "report.pdf" after the switch. Directories ignore it, since
    // what follows their dot is part of the name.
    settingsManager->setShowFileExtensions(false);
    EXPECT_EQ(file.displayName(), "report");
    EXPECT_EQ(directory.displayName(), "Photos.2019");
    settingsManager->setShowFileExtensions(true);
    EXPECT_EQ(file.displayName(), "report.pdf");
    // Takes the shared manager away again so that later tests in this process do not depend on
    // this one's settings.
    ItemNameComponents::setSettingsManager(nullptr);
    std::filesystem::remove_all(folder);
}

TEST(FileURLHelpers, RelativePathByWholeComponents)
{
    struct Case {
        const char* path;
        const char* base;
        const char* expected;
    };
    // A trailing slash on either side makes no difference, and the base itself gives an empty
    // path. A path outside the base comes back unchanged. "/x/Sync2/f" shows why a plain text
    // prefix will not do: it begins with "/x/Sync" but lies in another folder.
    const std::vector<Case> cases = {
        {"/x/Sync", "/x/Sync", ""},
        {"/x/Sync/", "/x/Sync", ""},
        {"/x/Sync/a/b.txt", "/x/Sync", "a/b.txt"},
        {"/x/Sync/a/b.txt", "/x/Sync/", "a/b.txt"},
        {"/x/Sync2/f", "/x/Sync", "/x/Sync2/f"}, // a sibling folder is not below the base
        {"/y/f", "/x/Sync", "/y/f"},
        {"/x", "/x/Sync", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(relativePath(c.path, c.base), std::filesystem::path(c.expected));
    }
}

TEST(FileURLHelpers, FileSizeAndProgress)
{
    const auto file = std::filesystem::temp_directory_path() / ("business-size-" + std::to_string(::getpid()));
    {
        // The inner block closes the stream, which writes the buffered bytes out. Measured while
        // the stream was open, the file could still be empty.
        std::ofstream out(file, std::ios::binary);
        out << "12345";
    }
    EXPECT_EQ(fileSize(file), 5U);
    std::filesystem::remove(file);
    // A missing file gives no size, which keeps it apart from an empty file of size 0.
    EXPECT_FALSE(fileSize(file).has_value());

    // Exact comparison works here because 0.75 has an exact float form. A total of zero or less
    // gives 0, so there is no division by zero and no negative progress.
    EXPECT_EQ(progressFraction(3, 4), 0.75F);
    EXPECT_EQ(progressFraction(3, 0), 0.0F);
    EXPECT_EQ(progressFraction(3, -2), 0.0F);
}

} // namespace
} // namespace korvana::business
