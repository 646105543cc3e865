// Remembered directories: the stored record, its hostile forms, and the
// contexts each keeping one record in a real settings store.

#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/RememberContext.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <unistd.h>

namespace korvana::business {
namespace {

TEST(RememberableDirectoryData, StoresTheRecordAsJSONAndReadsOnlyWholeRecords)
{
    const RememberableDirectoryData withParent{ItemIdentifier{"42"}, "Scans", ItemIdentifier{"7"}, true};
    // Both sides are parsed before they are compared, so key order and spacing in the stored text
    // do not matter.
    EXPECT_EQ(nlohmann::json::parse(withParent.json()),
              nlohmann::json::parse(
                  R"({"identifier":{"value":"42"},"name":"Scans","parentIdentifier":{"value":"7"},"isEncrypted":true})"));
    const RememberableDirectoryData topLevel{ItemIdentifier{"1"}, "Ünïcode / name", std::nullopt, false};
    // A missing parent is left out of the text altogether, not written as null.
    EXPECT_FALSE(nlohmann::json::parse(topLevel.json()).contains("parentIdentifier"));
    for (const auto& record : {withParent, topLevel}) {
        // Reading back must give an equal record, including the slash and the non-ASCII letters in
        // the name.
        EXPECT_EQ(RememberableDirectoryData::fromJSON(record.json()), record);
    }

    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The first case is the only one that reads; each other text breaks one rule and gives no
    // record, not a partly filled one. In "deep inside a field" the required fields are all
    // present and valid, and only the extra nested "x" is added. In the last case the name alone
    // has the maximum size, so the keys around it push the text over the limit.
    const std::vector<Case> cases = {
        {"key order is free", R"({"isEncrypted":false,"name":"n","identifier":{"value":"1"}})", true},
        {"missing isEncrypted", R"({"identifier":{"value":"1"},"name":"n"})", false},
        {"missing name", R"({"identifier":{"value":"1"},"isEncrypted":false})", false},
        {"identifier not an object", R"({"identifier":"1","name":"n","isEncrypted":false})", false},
        {"identifier value not text", R"({"identifier":{"value":1},"name":"n","isEncrypted":false})", false},
        {"parent not an identifier", R"({"identifier":{"value":"1"},"name":"n","isEncrypted":true,"parentIdentifier":5})",
         false},
        {"isEncrypted not a boolean", R"({"identifier":{"value":"1"},"name":"n","isEncrypted":"yes"})", false},
        {"not JSON", "{\"identifier\":", false},
        {"an array", "[]", false},
        {"the empty text", "", false},
        {"nested deeply", std::string(100000, '[') + std::string(100000, ']'), false},
        {"deep inside a field",
         R"({"identifier":{"value":"1"},"name":"n","isEncrypted":false,"x":[[[1]]]})", false},
        {"larger than a record can be",
         R"({"identifier":{"value":"1"},"isEncrypted":false,"name":")" +
             std::string(RememberableDirectoryData::maximumStoredSize, 'n') + "\"}",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RememberableDirectoryData::fromJSON(c.text).has_value(), c.reads) << c.name;
    }
}

TEST(RememberContext, EachContextKeepsOneRecordUntilForgotten)
{
    const auto folder = std::filesystem::temp_directory_path() / ("korvana-remember-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // The defaults live in a file inside the test folder and the keychain in memory, so the run
    // leaves the user's own settings alone.
    settings::KorvanaSettingsManager settings(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(folder / "suite.json")),
        std::nullopt, true, platform::Keychain::inMemory());
    settings.setAccountId("alice");

    EXPECT_EQ(rememberKey(RememberContext::automaticCameraUpload), "rememberable.automaticCameraUpload");
    // The parent is a stub; its identifier "3" is the part of it that reaches the record.
    const auto directory = KorvanaDirectory::make(ItemIdentifier{"9"}, KorvanaDirectory::stub(ItemIdentifier{"3"}),
                                                  "Camera", std::string("/Camera"), 0, {});
    remember(RememberContext::documentCapture, RememberableDirectoryData{ItemIdentifier{"1"}, "first", {}, false},
             settings);
    // Replaces the record "first" in the same context, since a context holds a single one. This
    // call takes a directory and derives the record from it.
    remember(RememberContext::documentCapture, *directory, settings);
    remember(RememberContext::recentImportDirectory, RememberableDirectoryData{ItemIdentifier{"2"}, "two", {}, false},
             settings);
    EXPECT_EQ(rememberedData(RememberContext::documentCapture, settings),
              (RememberableDirectoryData{ItemIdentifier{"9"}, "Camera", ItemIdentifier{"3"}, false}));
    // Nothing was stored for this context, so records of the other two must not show up here.
    EXPECT_FALSE(isDirectorySet(RememberContext::automaticCameraUpload, settings));
    EXPECT_TRUE(isDirectorySet(RememberContext::recentImportDirectory, settings));

    // A record without "isEncrypted" (an older or foreign entry) reads as none.
    settings.setRememberableItem(R"({"identifier":{"value":"1"},"name":"n"})", "rememberable.automaticCameraUpload");
    EXPECT_FALSE(isDirectorySet(RememberContext::automaticCameraUpload, settings));

    forget(RememberContext::documentCapture, settings);
    EXPECT_FALSE(isDirectorySet(RememberContext::documentCapture, settings));
    // An unreadable entry also counts as not set, so isDirectorySet alone cannot show that the
    // entry is gone. The raw fetch does.
    EXPECT_FALSE(settings.fetchRememberableItem("rememberable.documentCapture"));
    EXPECT_TRUE(isDirectorySet(RememberContext::recentImportDirectory, settings));
    // The checks above are all EXPECTs, which do not leave the test when they fail, so this
    // clean-up is still reached.
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::business
