// The listing's log lines name encrypted directories by identifier only.

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <support/BusinessTestSupport.h>
#include <support/CryptoDoubles.h>

#include <gtest/gtest.h>

namespace korvana::business {
namespace {

/// A cache that holds nothing.
class NothingCached final : public DirectoryCacheSource {
public:
    std::optional<DirectoryInfo> cachedContents(const std::shared_ptr<KorvanaDirectory>&,
                                                const DirectoryListing::Options&, DirectoryListing::SortOption,
                                                bool) override
    {
        // An empty optional is a cache miss, so both directories take the same path and the log
        // lines differ just in how the directory is named.
        return std::nullopt;
    }
};

TEST(DirectoryListing, LogLinesNameEncryptedDirectoriesByIdentifierOnly)
{
    ItemContext context;
    context.cryptoDirectoryInfoType = std::make_shared<testing::TopLevelByName>();
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"vault-id"}, nullptr, "Vault.kvcrypt",
                                              std::string("/Vault.kvcrypt"), 1, KorvanaMetaData::directoryDefault(),
                                              context);
    ASSERT_TRUE(vault->isEncrypted());
    // The decrypted name has to be present on the directory, otherwise the last check, that no
    // line contains "tax returns", would hold without proving anything.
    vault->setCryptoItemInfo(std::make_shared<testing::DirectoryInfoValue>("tax returns"));
    const auto plain = KorvanaDirectory::make(ItemIdentifier{"plain-id"}, nullptr, "holidays", std::string("/holidays"),
                                              1, KorvanaMetaData::directoryDefault(), context);
    auto services = std::make_shared<ItemServices>();
    services->directoryCache = std::make_shared<NothingCached>();

    // The channel is opened and the collector set up before the loop, so the lines of both passes
    // are gathered and each expected line can be counted exactly once at the end.
    const testing::VerboseChannel verbose(BusinessLogChannel::directoryListing);
    testing::AllLogLines lines;
    for (const auto& directory : {vault, plain}) {
        int handed = 0;
        int completions = 0;
        // Skipping the cloud leaves the cache lookup alone, which is why the services need nothing
        // but a directory cache here.
        KorvanaDirectoryManager::directoryContents(
            directory, DirectoryListing::Options{{}, DirectoryListing::Options::SkipOption::cloud},
            DirectoryListing::SortOption::nameAscending, services, std::make_shared<CancelableWrapper>(),
            [&handed](DirectoryInfo info) {
                ++handed;
                // A miss with the cloud skipped still hands over one info, with no items in it,
                // and the completion then reports success, not an error.
                EXPECT_TRUE(info.internalItems.empty());
            },
            [&completions](common::Result<void, BusinessError> result) {
                ++completions;
                EXPECT_TRUE(result);
            });
        // No run loop turns between the call and these checks, so both callbacks must have run
        // before directoryContents returns.
        EXPECT_EQ(handed, 1);
        EXPECT_EQ(completions, 1);
    }
    EXPECT_EQ(lines.linesContaining("Items from cache encrypted directory vault-id: nil").size(), 1U);
    EXPECT_EQ(lines.linesContaining("Items from cache holidays: nil").size(), 1U);
    EXPECT_TRUE(lines.linesContaining("tax returns").empty());
}

} // namespace
} // namespace korvana::business
