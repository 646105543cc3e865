// Paths derived from the sync root, and relative paths by whole components.

#include <KorvanaAppCore/SyncFolderPaths.h>

#include <gtest/gtest.h>

#include <memory>

namespace korvana::app {
namespace {

// The root is captured by value, so the returned object keeps its own copy after this call's
// parameter is gone.
SyncFolderPaths pathsOver(std::optional<std::string> root)
{
    return SyncFolderPaths([root] { return root; });
}

TEST(SyncFolderPaths, DerivedFromTheSyncRoot)
{
    const auto unset = pathsOver(std::nullopt);
    EXPECT_EQ(unset.syncFolderPath(), std::nullopt);
    EXPECT_EQ(unset.path("x"), std::nullopt);
    EXPECT_EQ(unset.relativePath("/Users/a/ORVEX Korvana/x"), std::nullopt);

    // Both spellings must give the same result: a trailing slash neither doubles the separator nor
    // shifts the component that is appended.
    for (const char* root : {"/Users/a", "/Users/a/"}) {
        EXPECT_EQ(pathsOver(root).syncFolderPath(), "/Users/a/ORVEX Korvana") << root;
        EXPECT_EQ(pathsOver(root).path("other"), "/Users/a/other") << root;
    }
    EXPECT_EQ(pathsOver("/").syncFolderPath(), "/ORVEX Korvana");
}

TEST(SyncFolderPaths, TheProviderReadsTheSettingAtEveryCall)
{
    auto root = std::make_shared<std::optional<std::string>>();
    // The SyncFolderPaths object is a temporary that is gone after this statement, so the provider
    // has to work without it. The shared optional lets the test change the setting afterwards.
    const auto provider = SyncFolderPaths([root] { return *root; }).syncFolderPathProvider();
    EXPECT_EQ(provider(), std::nullopt);
    *root = "/Users/a";
    EXPECT_EQ(provider(), std::filesystem::path("/Users/a/ORVEX Korvana"));
    *root = std::nullopt;
    EXPECT_EQ(provider(), std::nullopt);
}

TEST(SyncFolderPaths, RelativePathsByWholeComponents)
{
    const auto paths = pathsOver("/Users/a");
    struct Case {
        const char* item;
        std::optional<std::string> relative;
    };
    // The folder itself maps to "/", with or without a trailing slash. "/Users/a/ORVEX Korvana
    // 2/x" begins with the same characters as the sync folder but differs as a component, so a
    // plain string prefix test would wrongly accept it.
    const Case cases[] = {
        {"/Users/a/ORVEX Korvana", "/"},
        {"/Users/a/ORVEX Korvana/", "/"},
        {"/Users/a/ORVEX Korvana/docs/a.txt", "/docs/a.txt"},
        {"/Users/a/ORVEX Korvana 2/x", std::nullopt},
        {"/Users/a/ORVEX KorvanaX", std::nullopt},
        {"/Users/a/ORVEX Korv", std::nullopt},
        {"/Users/a/other", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(paths.relativePath(item.item), item.relative) << item.item;
    }
}

} // namespace
} // namespace korvana::app
