/*
 * Exercises a settings store kept in JSON files, using real files in a temporary folder. Tests
 * typically write through one instance and then check the raw JSON or a second instance, so a
 * value held only in memory cannot pass for a stored one. The later cases add what happens between
 * instances and processes: change notices, racing writers, damaged files and writes that fail. The
 * fixture redirects the store through the process environment, which is shared state, so these
 * tests cannot run side by side in one process.
 */
#include <KorvanaPlatform/UserDefaults.h>

#include "LogTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvana::platform::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// Points XDG_CONFIG_HOME at a private temporary folder for one test.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old value is copied into a string at once, because the pointer from getenv may not
        // survive the setenv below. The "config" folder is not created here; the store has to make
        // it.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            previous = old;
        }
        ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
    }
    void TearDown() override
    {
        if (previous) {
            ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // Spells out the expected location instead of asking the store for it. It does not follow
    // later changes a test makes to XDG_CONFIG_HOME.
    std::filesystem::path folder() const { return temp.path() / "config" / "korvana"; }

    // Malformed text makes parse throw, so a file that is not valid JSON fails the calling test.
    static nlohmann::json fileJSON(const std::filesystem::path& file)
    {
        return nlohmann::json::parse(readFile(file));
    }

    // Writes behind the store's back, in place and without its lock file. The temporary stream
    // closes at the end of the statement, so the text can be read as soon as this returns.
    static void writeText(const std::filesystem::path& file, const std::string& text)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    TemporaryFolder temp;
    // Empty when the variable was not set, which TearDown must tell apart from a variable set to
    // an empty string.
    std::optional<std::string> previous;
};

TEST_F(UserDefaultsTest, ValuesRoundTripThroughTheFile)
{
    const auto suite = UserDefaults::suite("group.test");
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->filePath(), folder() / "group.test.json");

    // The count ends in 789 nanoseconds, so rounding to microseconds anywhere on the way to the
    // file and back would show.
    const PropertyValue::Date when{std::chrono::nanoseconds{1'700'000'000'123'456'789}};
    // The "$only" key resembles the {"$date": ...} form in which dates are stored; such a
    // dictionary must still come back as a dictionary.
    const PropertyValue::Dictionary values = {
        {"text", "hello"},
        {"integer", 42},
        {"real", 0.25},
        {"date", when},
        {"data", PropertyValue::Data{1, 2, 3}},
        {"list", PropertyValue::Array{"a", 1}},
        {"nested", PropertyValue::Dictionary{{"$only", true}}},
    };
    for (const auto& [key, value] : values) {
        suite->set(key, value);
    }
    suite->setBool("flag", true);
    suite->set("gone", PropertyValue{"x"});
    suite->removeObject("gone");
    suite->set("alsoGone", PropertyValue{"y"});
    // Setting no value has to act as a removal, just like removeObject above.
    suite->set("alsoGone", std::nullopt);
    EXPECT_TRUE(suite->lastWriteSucceeded());

    // A separate instance reads everything from the file.
    const auto reader = UserDefaults::atPath(suite->filePath());
    for (const auto& [key, value] : values) {
        SCOPED_TRACE(key);
        EXPECT_EQ(reader->object(key), value);
    }
    EXPECT_TRUE(reader->boolValue("flag"));
    EXPECT_FALSE(reader->boolValue("text"));    // not a flag
    EXPECT_FALSE(reader->boolValue("integer")); // numbers are not flags
    EXPECT_FALSE(reader->boolValue("missing"));
    EXPECT_FALSE(reader->object("gone").has_value());
    EXPECT_FALSE(reader->object("alsoGone").has_value());
    // Seven values plus "flag" make eight; a removed key that left a trace would raise the count.
    EXPECT_EQ(reader->dictionaryRepresentation().size(), values.size() + 1);
    EXPECT_EQ(fileJSON(suite->filePath())["date"]["$date"], "2023-11-14T22:13:20.123456789Z");
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAreAnsweredButNeverWritten)
{
    const auto suite = UserDefaults::suite("defaults");
    suite->registerDefaults({{"shown", true}, {"count", 3}});
    suite->registerDefaults({{"count", 5}}); // later registrations win key by key
    EXPECT_TRUE(suite->boolValue("shown"));
    EXPECT_EQ(suite->object("count"), PropertyValue{5});

    suite->set("count", PropertyValue{9});
    // A stored value hides the registered one without replacing it, which the removal below relies
    // on.
    EXPECT_EQ(suite->object("count"), PropertyValue{9});
    const auto onDisk = fileJSON(suite->filePath());
    EXPECT_EQ(onDisk, (nlohmann::json{{"count", 9}}));

    // Another instance (as another process) has no registered defaults.
    const auto other = UserDefaults::atPath(suite->filePath());
    EXPECT_FALSE(other->object("shown").has_value());

    suite->removeObject("count");
    // Removing the stored 9 uncovers the registered 5 again rather than leaving the key without an
    // answer.
    EXPECT_EQ(suite->object("count"), PropertyValue{5});
    const auto merged = suite->dictionaryRepresentation();
    // Both entries, "shown" and "count", now come from the registrations alone, while the file is
    // an empty object.
    EXPECT_EQ(merged.size(), 2U);
    EXPECT_EQ(fileJSON(suite->filePath()), nlohmann::json::object());
}

TEST_F(UserDefaultsTest, FolderIsPrivateAndFilesAreOwnerOnly)
{
    // With the mask cleared, the modes on disk are exactly those the store asks for; a usual mask
    // could hide one that is too wide. The mask belongs to the whole process, so it is restored
    // before any assertion can leave the test.
    const mode_t previousMask = ::umask(0);
    const auto suite = UserDefaults::suite("modes");
    suite->set("key", PropertyValue{"value"});
    ::umask(previousMask);

    struct stat info {};
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(suite->filePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat((suite->filePath().string() + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // Only the suite file and its lock file remain; no temporary files.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("modes.json", "modes.json.lock"));
}

TEST_F(UserDefaultsTest, SuitesAreSharedPerNameAndFolderAndBadNamesAreRefused)
{
    // "standard" would name the same file as standard(). The last name is given with its length,
    // since a plain literal would end at the zero byte.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "standard", std::string("a\0b", 3)}) {
        EXPECT_EQ(UserDefaults::suite(name), nullptr) << name;
    }
    const auto first = UserDefaults::suite("shared");
    EXPECT_EQ(UserDefaults::suite("shared"), first);
    EXPECT_NE(UserDefaults::suite("other"), first);
    EXPECT_EQ(UserDefaults::standard(), UserDefaults::standard());
    EXPECT_EQ(UserDefaults::standard()->filePath(), folder() / "standard.json");
    // atPath makes an instance of its own even for a file that a suite already uses; other tests
    // depend on this to reread from disk.
    EXPECT_NE(UserDefaults::atPath(first->filePath()), first);

    const auto previousFolder = folder();
    ::setenv("XDG_CONFIG_HOME", (temp.path() / "elsewhere").c_str(), 1);
    EXPECT_EQ(UserDefaults::configurationFolder(), temp.path() / "elsewhere" / "korvana");
    // The folder counts as well as the name: the same name under a changed XDG_CONFIG_HOME gives a
    // new instance with its own file.
    const auto moved = UserDefaults::suite("shared");
    EXPECT_NE(moved, first);
    EXPECT_EQ(moved->filePath(), temp.path() / "elsewhere" / "korvana" / "shared.json");

    // A relative XDG_CONFIG_HOME is ignored in favour of the home folder.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(UserDefaults::configurationFolder().filename(), "korvana");
    EXPECT_TRUE(UserDefaults::configurationFolder().is_absolute());
}

TEST_F(UserDefaultsTest, InstancesOnOneFileSeeEachOthersWritesAndObserveThem)
{
    const auto file = folder() / "pair.json";
    const auto first = UserDefaults::atPath(file);
    const auto second = UserDefaults::atPath(file);

    std::mutex mutex;
    std::vector<std::string> seenBySecond;
    // The token has to stay in scope, as letting it go ends the notices. The callback takes the
    // mutex, so neither instance may be used while the test itself holds it.
    const auto token = second->addObserver([&](const std::string& key) {
        const std::lock_guard lock(mutex);
        seenBySecond.push_back(key);
    });

    EXPECT_FALSE(second->object("a").has_value()); // the first load is no change
    first->set("a", PropertyValue{1});
    EXPECT_EQ(second->object("a"), PropertyValue{1});
    second->set("b", PropertyValue{2});
    EXPECT_EQ(first->object("b"), PropertyValue{2});
    EXPECT_EQ(first->object("a"), PropertyValue{1}); // b's write kept a

    // Both changes are on disk before second looks again, and each must still be reported by its
    // own key.
    first->set("a", PropertyValue{3});
    first->removeObject("b");
    EXPECT_EQ(second->object("a"), PropertyValue{3});
    EXPECT_FALSE(second->object("b").has_value());

    // An edit in place by another program is noticed as well.
    writeText(file, R"({"a": 3, "edited": "by hand, and longer"})");
    // The edit repeats "a" with the value 3 it already had, so "edited" is the only new key
    // reported.
    EXPECT_EQ(second->object("edited"), PropertyValue{"by hand, and longer"});

    const std::lock_guard lock(mutex);
    // a (reload), b (own write), a (reload), b (reload), edited (reload).
    EXPECT_THAT(seenBySecond, ElementsAre("a", "b", "a", "b", "edited"));
}

TEST_F(UserDefaultsTest, ObserversHearOwnWritesUntilTheTokenGoes)
{
    const auto suite = UserDefaults::suite("observed");
    std::vector<std::string> keys;
    auto token = suite->addObserver([&](const std::string& key) { keys.push_back(key); });
    suite->set("x", PropertyValue{1});
    suite->removeObject("x");
    token.reset();
    suite->set("y", PropertyValue{1});
    // One "x" is for the set and one for the removal; "y" was written after the token was gone.
    EXPECT_THAT(keys, ElementsAre("x", "x"));
}

TEST_F(UserDefaultsTest, ConcurrentWritersInTwoProcessesLoseNoKey)
{
    constexpr int keysPerWriter = 40;
    const auto file = folder() / "race.json";
    std::filesystem::create_directories(folder());

    // The child starts writing when the parent does.
    int go[2];
    // The pipe is the starting gate: the child blocks in read until the parent writes one byte.
    ASSERT_EQ(::pipe(go), 0);
    // The fork comes before the sibling thread starts, because the child keeps only the forking
    // thread, and a lock held by another would stay locked there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        // The child closed its copy of the write end, so if the parent ends early, read returns 0
        // and the child exits with 2 instead of waiting forever. _exit skips the destructors and
        // exit handlers copied from the parent.
        if (::read(go[0], &byte, 1) != 1) {
            ::_exit(2);
        }
        const auto defaults = UserDefaults::atPath(file);
        for (int i = 0; i < keysPerWriter; ++i) {
            defaults->set("child-" + std::to_string(i), PropertyValue{i});
        }
        ::_exit(defaults->lastWriteSucceeded() ? 0 : 1);
    }
    ::close(go[0]);
    const auto parentDefaults = UserDefaults::atPath(file);
    // A second writer in this process, on its own thread and instance.
    std::thread sibling([&] {
        // Sharing parentDefaults would test only threads on one object. With separate instances,
        // each writer must take in what the others put in the file before it writes.
        const auto defaults = UserDefaults::atPath(file);
        for (int i = 0; i < keysPerWriter; ++i) {
            defaults->set("thread-" + std::to_string(i), PropertyValue{i});
        }
    });
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    for (int i = 0; i < keysPerWriter; ++i) {
        parentDefaults->set("parent-" + std::to_string(i), PropertyValue{i});
    }
    sibling.join();
    int status = 0;
    // The child must have ended before the file is counted. Its status 0 vouches for its last
    // write only; earlier losses show up in the key count.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(go[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto all = UserDefaults::atPath(file)->dictionaryRepresentation();
    // Three writers with 40 distinct keys each give 120; a writer that saved only its own view
    // would drop keys of the others.
    EXPECT_EQ(all.size(), 3U * keysPerWriter);
    for (const char* who : {"child-", "parent-", "thread-"}) {
        for (int i = 0; i < keysPerWriter; ++i) {
            EXPECT_EQ(all.count(who + std::to_string(i)), 1U) << who << i;
        }
    }
}

TEST_F(UserDefaultsTest, CorruptFileReadsAsEmptyAndIsMovedAsideBeforeTheNextWrite)
{
    const auto file = folder() / "broken.json";
    const std::string garbage = "{\"kept\": \"by the user\", oops";
    writeText(file, garbage);

    LogCapture log("Defaults");
    const auto suite = UserDefaults::atPath(file);
    suite->registerDefaults({{"kept", "default"}});
    // The text starts with a readable "kept" entry, yet the registered default is the answer:
    // nothing is salvaged from a file that does not parse as a whole.
    EXPECT_EQ(suite->object("kept"), PropertyValue{"default"});
    EXPECT_EQ(suite->object("kept"), PropertyValue{"default"});
    ASSERT_EQ(log.records().size(), 1U); // reported once, not at every read
    EXPECT_THAT(log.records()[0].message, HasSubstr("not a valid settings file"));
    EXPECT_EQ(readFile(file), garbage); // reading never changes the file

    suite->set("new", PropertyValue{1});
    EXPECT_EQ(readFile(file.string() + ".corrupt"), garbage);
    // The registered "kept" is not written along with the new key.
    EXPECT_EQ(fileJSON(file), (nlohmann::json{{"new", 1}}));

    // A second damaged file does not overwrite the first one moved aside.
    writeText(file, "[1, 2]");
    // "[1, 2]" is valid JSON but not an object, so it counts as damaged too. The instance also
    // gives up the "new" it had stored earlier, because the file has changed.
    EXPECT_FALSE(suite->object("new").has_value());
    suite->set("newer", PropertyValue{2});
    EXPECT_EQ(readFile(file.string() + ".corrupt"), garbage);
    EXPECT_EQ(readFile(file.string() + ".corrupt.1"), "[1, 2]");
    EXPECT_EQ(fileJSON(file), (nlohmann::json{{"newer", 2}}));

    // A value nested past the depth limit damages the whole file the same
    // way: decoding it would exhaust the stack at every start.
    const std::string deep = "{\"kept\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    writeText(file, deep);
    // A fresh instance meets the deep file on its first load, as a newly started program would.
    const auto reopened = UserDefaults::atPath(file);
    reopened->registerDefaults({{"kept", "default"}});
    EXPECT_EQ(reopened->object("kept"), PropertyValue{"default"});
    EXPECT_FALSE(reopened->object("newer").has_value());
    reopened->set("newest", PropertyValue{3});
    // The suffix moves on to the next free number, and the 200,000 brackets are kept byte for
    // byte.
    EXPECT_EQ(readFile(file.string() + ".corrupt.2"), deep);
    EXPECT_EQ(fileJSON(file), (nlohmann::json{{"newest", 3}}));
}

TEST_F(UserDefaultsTest, UndecodableValuesAreSkippedLoggedOnceAndKeptUntilWritten)
{
    const auto file = folder() / "values.json";
    // The file as a whole is valid, so it is not moved aside: only the date that cannot be read
    // and the null are skipped.
    writeText(file, R"({"good": 1, "bad": {"$date": "yesterday"}, "worse": null})");

    LogCapture log("Defaults");
    const auto suite = UserDefaults::atPath(file);
    EXPECT_EQ(suite->object("good"), PropertyValue{1});
    EXPECT_FALSE(suite->object("bad").has_value());
    EXPECT_EQ(suite->dictionaryRepresentation().size(), 1U);
    EXPECT_EQ(log.records().size(), 2U); // one line per bad key

    suite->set("other", PropertyValue{2});
    auto onDisk = fileJSON(file);
    // Writing another key rewrites the file, so entries that could not be decoded must be carried
    // over in their raw form or they would be lost.
    EXPECT_EQ(onDisk["bad"], (nlohmann::json{{"$date", "yesterday"}}));
    EXPECT_TRUE(onDisk.contains("worse"));
    EXPECT_EQ(log.records().size(), 2U);

    // An explicit write to the key itself is what replaces the raw entry.
    suite->set("bad", PropertyValue{"fixed"});
    EXPECT_EQ(fileJSON(file)["bad"], "fixed");
    EXPECT_EQ(UserDefaults::atPath(file)->object("bad"), PropertyValue{"fixed"});
}

TEST_F(UserDefaultsTest, FailedWriteIsReportedAndStaysVisibleInThisProcess)
{
    // A regular file where the folder should be: nothing can be created there.
    writeText(temp.path() / "blocker", "x");
    // A path that runs through a regular file fails for every user, whereas permission bits would
    // not stop root.
    const auto suite = UserDefaults::atPath(temp.path() / "blocker" / "suite.json");
    LogCapture log("Defaults");
    suite->set("key", PropertyValue{"value"});
    EXPECT_FALSE(suite->lastWriteSucceeded());
    // The value can only come from memory here, since no file could be created.
    EXPECT_EQ(suite->object("key"), PropertyValue{"value"});
    EXPECT_FALSE(log.records().empty());
}

} // namespace
} // namespace korvana::platform::testing
