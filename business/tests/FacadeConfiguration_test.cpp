#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/UserManager.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace korvana::business {
namespace {

TEST(FacadeConfiguration, DefaultsFollowTheGivenValuesAndTheTarget)
{
    struct Case {
        TargetType target;
        std::optional<double> cacheLifeTime;
        double expectedLifeTime;
        KvCryptoConfig expectedCrypto;
    };
    for (const auto& c : {Case{TargetType::mainApp, std::nullopt, 432000.0, KvCryptoConfig::standard},
                          Case{TargetType::otherExtension, 60.0, 60.0, KvCryptoConfig::standard},
                          Case{TargetType::fileProvider, 0.0, 0.0, KvCryptoConfig::fileProvider}}) {
        const auto configuration = KvFacadeConfiguration::make({AppType::korvana, c.target, nullptr}, std::nullopt,
                                                               "group.x", nullptr, c.cacheLifeTime, 5, "account",
                                                               std::filesystem::path("/tmp/container"));
        EXPECT_EQ(configuration.cacheLifeTime, c.expectedLifeTime);
        EXPECT_EQ(configuration.cryptoConfig, c.expectedCrypto);
        EXPECT_FALSE(configuration.appBundleIdentifier);
        EXPECT_EQ(configuration.containerDirectory, "/tmp/container");
    }
    EXPECT_EQ(ConnectAPIOptions::all().rawValue(), 3);
    EXPECT_EQ(ConnectAPIOptions::fromRawValue(0), ConnectAPIOptions::none());
    EXPECT_EQ(ConnectAPIOptions::fromRawValue(1), (ConnectAPIOptions{true, false}));
}

TEST(KorvanaFileManager, AccountFoldersArePrivateAndOnlyPlainNames)
{
    const auto container = std::filesystem::temp_directory_path() /
                           ("korvana-file-manager-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(container);
    auto configuration = KvFacadeConfiguration::make({}, std::nullopt, "group.x", nullptr, std::nullopt, 0, "a",
                                                     container);
    auto manager = KorvanaFileManager::make(configuration);
    ASSERT_TRUE(manager);

    struct NamedUser final : User {
        explicit NamedUser(std::string id) : id_(std::move(id)) {}
        std::optional<Features> features() const override { return std::nullopt; }
        const std::string& name() const override { return id_; }
        const std::string& accountId() const override { return id_; }
        const std::optional<std::string>& mailAddress() const override { return mail_; }
        UserRoles roles() const override { return {}; }
        std::shared_ptr<CryptoKey> cryptoKey() const override { return nullptr; }
        std::shared_ptr<KorvanaDirectory> homeDirectory() const override { return nullptr; }
        std::shared_ptr<KorvanaDirectory> rootDirectory() const override { return nullptr; }
        CancelHandle quota(BusinessCompletion<Quota>) override { return nullptr; }
        bool importCryptoUserKey(const std::string&, const std::string&) override { return false; }
        common::Result<void, BusinessError> generateCryptoUserKey(const std::string&) override { return {}; }
        void deleteCryptoUserKey() override {}
        std::string id_;
        std::optional<std::string> mail_;
    };
    for (const char* refused : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE((*manager)->fileUploadDirectoryURL(NamedUser(refused))) << refused;
        EXPECT_FALSE((*manager)->fileDownloadQueueURL(NamedUser(refused))) << refused;
    }
    const auto uploads = (*manager)->fileUploadDirectoryURL(NamedUser("alice"));
    ASSERT_TRUE(uploads);
    EXPECT_EQ(uploads->parent_path().parent_path(), container / "Accounts");
    struct stat info {};
    ASSERT_EQ(::stat(uploads->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    // A reset removes a planted link, not what it points to.
    const auto outside = container.string() + "-outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, container / "tmp" / "link");
    (*manager)->reset();
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(container / "tmp" / "link"));
    EXPECT_TRUE(std::filesystem::is_directory((*manager)->cachePermanentBaseDirectory()));
    std::filesystem::remove_all(outside);
    std::filesystem::remove_all(container);
}

TEST(WaitOnQueueDeathTest, WaitingOnAQueueFromItselfIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto queue = platform::DispatchQueue::create("KorvanaDownloadManager");
    bool ran = false;
    waitOnQueue(queue, [&] { ran = queue->isCurrent(); });
    EXPECT_TRUE(ran);
    EXPECT_DEBUG_DEATH(queue->sync([&] { waitOnQueue(queue, [] {}); }), "from that queue itself");
}

} // namespace
} // namespace korvana::business
