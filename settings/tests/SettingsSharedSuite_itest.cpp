// Managers sharing one suite file, unreadable suite files, and concurrent use.

#include "SettingsTestSupport.h"

#include <KorvanaSettings/ApplicationDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace korvana::settings {
namespace {

using platform::LogLevel;
using platform::PropertyValue;
using testing::ScopedConfigurationHome;
using testing::SettingsLogCapture;
using testing::uniqueSuiteName;
using ::testing::HasSubstr;

// Opens the store by its path instead of by suite name. Suites of one name are shared within a
// process, so the path is how a test gets a second, separate view of the same file.
std::unique_ptr<KorvanaSettingsManager> managerOnFile(const std::filesystem::path& file, const std::string& prefix,
                                                      const std::shared_ptr<platform::Keychain>& keychain)
{
    return std::make_unique<KorvanaSettingsManager>(
        KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(file)), prefix, false,
        keychain);
}

TEST(SettingsSharedSuite, TwoManagersOnOneFileSeeEachOthersWrites)
{
    // Declared first, so the folder is removed only after the managers working in it are gone.
    ScopedConfigurationHome home;
    const std::string suiteName = uniqueSuiteName();
    const auto file = testing::suiteFile(suiteName);
    auto keychain = platform::Keychain::inMemory();
    auto application = managerOnFile(file, suiteName, keychain);
    auto extension = managerOnFile(file, suiteName, keychain);

    application->setSyncRoot("/home/tester/Korvana");
    EXPECT_EQ(extension->syncRoot(), "/home/tester/Korvana");
    extension->setShowBadgesInFinder(false);
    application->setBackupImages(true);
    EXPECT_FALSE(application->showBadgesInFinder());
    EXPECT_TRUE(extension->backupImages());

    // Neither write lost the other's key.
    auto reread = platform::UserDefaults::atPath(file);
    // The raw keys are read through another store, which checks the names used on disk: they start
    // with macOS. or Backup. and do not carry the prefix given to the managers.
    EXPECT_EQ(reread->object("macOS.syncRoot"), PropertyValue("/home/tester/Korvana"));
    EXPECT_EQ(reread->object("macOS.showBadgesInFinder"), PropertyValue(false));
    EXPECT_EQ(reread->object("Backup.Images"), PropertyValue(true));
}

TEST(SettingsSharedSuite, AnotherProcessSeesTheWrites)
{
    ScopedConfigurationHome home;
    const std::string suiteName = uniqueSuiteName();
    auto keychain = platform::Keychain::inMemory();
    KorvanaSettingsManager parent(suiteName, false, keychain);
    parent.setSyncRoot("/before");
    // Reading once before the fork matters: the parent has already seen /before, so getting
    // /from-child at the end shows that it notices a change made outside its process.
    ASSERT_EQ(parent.syncRoot(), "/before");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the suite afresh from the file and writes to it.
        auto mine = managerOnFile(testing::suiteFile(suiteName), suiteName, platform::Keychain::inMemory());
        // Read before the child's own writes, which replace the value. Test failures recorded in
        // the child would stay in its copy of memory, so the result travels as the exit status.
        // Ending with _exit skips destructors; the copied ScopedConfigurationHome would otherwise
        // delete the folder the parent still uses.
        const bool sawParent = mine->syncRoot() == std::optional<std::string>("/before");
        mine->setSyncRoot("/from-child");
        mine->setSortOption(Number(3));
        ::_exit(sawParent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not read the parent's value";
    EXPECT_EQ(parent.syncRoot(), "/from-child");
    EXPECT_EQ(parent.sortOption(), Number(3));
}

TEST(SettingsSharedSuite, AFileThatIsNotJsonGivesDefaultsAndIsMovedAsideBeforeTheNextWrite)
{
    ScopedConfigurationHome home;
    const std::string suiteName = uniqueSuiteName();
    const auto file = testing::suiteFile(suiteName);
    testing::writeFile(file, "{ this is not json");

    SettingsLogCapture log({"Settings", "Defaults"});
    KorvanaSettingsManager manager(suiteName, false, platform::Keychain::inMemory());
    registerApplicationDefaults(manager, ApplicationDefaults{"/home/tester", "Backup"});
    EXPECT_EQ(manager.syncRoot(), "/home/tester");
    EXPECT_TRUE(manager.showBadgesInFinder());
    EXPECT_FALSE(manager.backupImages());
    EXPECT_EQ(manager.sortOption(), std::nullopt);
    EXPECT_EQ(manager.persistedAccountId(), std::nullopt);

    manager.setSortOption(Number(2));
    // The write moves the bad text aside unchanged before a new file takes its place, so the old
    // content can still be recovered from the .corrupt copy.
    EXPECT_EQ(testing::readFile(file.string() + ".corrupt"), "{ this is not json");
    EXPECT_EQ(platform::UserDefaults::atPath(file)->object("sortOption"), PropertyValue(2));
    EXPECT_EQ(manager.syncRoot(), "/home/tester");

    int reports = 0;
    for (const auto& line : log.lines()) {
        reports += line.channel == "Defaults" && line.message.find("not a valid settings file") != std::string::npos;
    }
    EXPECT_EQ(reports, 1);
}

TEST(SettingsSharedSuite, WrongTypedValuesGiveTheirDefaultsAndAreLoggedOnce)
{
    ScopedConfigurationHome home;
    const std::string suiteName = uniqueSuiteName();
    const auto file = testing::suiteFile(suiteName);
    // Five values have the wrong type or form. Backup.Images is the control: its default is false,
    // so reading true below proves that a bad entry does not discard the good one beside it.
    testing::writeFile(file, R"({"macOS.syncRoot": 5, "macOS.showBadgesInFinder": "yes",
                                 "KvBackupReminder": {"$date": "not a date"}, "sortOption": [1],
                                 "KvBLastLoggedInAccountId": 12, "Backup.Images": true})");

    SettingsLogCapture log;
    KorvanaSettingsManager manager(suiteName, false, platform::Keychain::inMemory());
    registerApplicationDefaults(manager, ApplicationDefaults{"/home/tester", "Backup"});
    // The second round repeats the same reads, so an error logged on every read would double the
    // count checked below.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(manager.syncRoot(), "/home/tester");
        EXPECT_TRUE(manager.showBadgesInFinder());
        EXPECT_EQ(manager.nextBackupDate(), Date{std::chrono::seconds{61200}});
        EXPECT_EQ(manager.sortOption(), std::nullopt);
        EXPECT_TRUE(manager.backupImages());
    }
    EXPECT_EQ(manager.accountId(), std::nullopt);
    const auto reports = log.messages(LogLevel::error);
    // The malformed date and the numeric account id add no error-level message on the Settings
    // channel, which leaves three out of five.
    EXPECT_EQ(reports.size(), 3u) << "syncRoot, showBadgesInFinder and sortOption, once each";
    EXPECT_THAT(reports, ::testing::Contains(HasSubstr("macOS.syncRoot")));

    // A good value written later is read as usual.
    manager.setSyncRoot("/data");
    EXPECT_EQ(manager.syncRoot(), "/data");
}

TEST(SettingsSharedSuite, ConcurrentAccountSwitchesReadsAndWrites)
{
    ScopedConfigurationHome home;
    auto keychain = platform::Keychain::inMemory();
    KorvanaSettingsManager manager(uniqueSuiteName(), false, keychain);
    std::atomic<int> notifications{0};
    auto token = manager.addObserver([&](std::string_view, ChangePhase) { notifications.fetch_add(1); });

    constexpr int threads = 4;
    constexpr int rounds = 100;
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            // Workers 0 and 2 use acc-0, workers 1 and 3 use acc-1, so there is contention both
            // within one account and between two.
            const std::string account = "acc-" + std::to_string(t % 2);
            for (int i = 0; i < rounds; ++i) {
                manager.setAccountId(account);
                // This takes no account argument, and another worker may have switched the current
                // account meanwhile, so the password read back is not checked.
                manager.setUserKeyPassword("pw-" + std::to_string(i));
                (void)manager.userKeyPassword();
                (void)manager.setKorvanaAccess("token", account);
                // The account is named here and each worker stores the same token, so the answer
                // is fixed whatever the order, even just after the cache was cleared.
                EXPECT_EQ(manager.korvanaAccess(account), "token");
                manager.setBackupVideos(i % 2 == 0);
                if (i % 10 == 0) {
                    // Runs on rounds 0, 10 and so on up to 90, so reads in other workers can meet
                    // a cache emptied under them.
                    manager.clearCachedValues();
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Four notifications per round make 4 * 100 * 4 = 1600 whatever the interleaving. Joining the
    // workers first makes the count final.
    EXPECT_EQ(notifications.load(), threads * rounds * 4);
}

} // namespace
} // namespace korvana::settings
