// The error report's archive: real folders, a database in use with writes
// still in its write-ahead log, the archive read back with minizip and every
// packed database opened with SQLite.

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/ErrorReport.h>
#include <KorvanaAppCore/ZipArchiveMaker.h>

#include "support/ScopedVariable.h"
#include "support/ScriptedAlerts.h"
#include <support/TemporaryFolder.h>

#include <gtest/gtest.h>

#include <minizip/unzip.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

/// Every entry of the ZIP archive at `path` with its content.
std::map<std::string, std::string> archiveEntries(const fs::path& path)
{
    // The map sorts by name, so a test can compare the list of names without caring for the order
    // of packing. Were a name packed twice, the later content would replace the earlier one.
    std::map<std::string, std::string> entries;
    unzFile archive = unzOpen64(path.c_str());
    if (archive == nullptr) {
        ADD_FAILURE() << "no archive at " << path;
        return entries;
    }
    // The loop ends at the end of the list, but also at an error, which then shows as missing
    // entries in the caller's comparison.
    for (int more = unzGoToFirstFile(archive); more == UNZ_OK; more = unzGoToNextFile(archive)) {
        // The buffer is filled with zeros, so a name shorter than 1024 bytes ends as a C string.
        std::array<char, 1024> name{};
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(archive, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
        std::string content(info.uncompressed_size, '\0');
        unzOpenCurrentFile(archive);
        // Folder entries such as "SyncData/" have no content to read. For the others the buffer
        // has the full unpacked size, so one read must deliver the whole entry.
        if (!content.empty()) {
            EXPECT_EQ(unzReadCurrentFile(archive, content.data(), static_cast<unsigned>(content.size())),
                      static_cast<int>(content.size()));
        }
        unzCloseCurrentFile(archive);
        entries[name.data()] = content;
    }
    unzClose(archive);
    return entries;
}

/// Opens `path` as a database (created when missing).
sqlite3* openDatabase(const fs::path& path)
{
    // The caller owns the handle and must give it to sqlite3_close. SQLite hands one out even when
    // opening fails, unless memory runs out.
    sqlite3* database = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    return database;
}

// Runs one or more statements separated by semicolons. An error marks the test as failed but does
// not stop it.
void execute(sqlite3* database, const std::string& sql)
{
    // SQLite sets the message only on an error, hence the check before printing; sqlite3_free
    // accepts null.
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": "
                                                                                         << (message ? message : "");
    sqlite3_free(message);
}

/// The number of rows of `table` in the database bytes `content`.
int rowCount(const fs::path& scratch, const std::string& content, const std::string& table)
{
    // SQLite opens files, not bytes, so the content is written out first. No write-ahead log lies
    // beside this copy, so the count covers just the rows inside the packed file itself.
    platform::testing::writeFile(scratch, content);
    sqlite3* database = openDatabase(scratch);
    sqlite3_stmt* statement = nullptr;
    // Stays -1 when the bytes are no database or the table is missing, which keeps a failure apart
    // from an empty table.
    int count = -1;
    if (sqlite3_prepare_v2(database, ("SELECT count(*) FROM " + table).c_str(), -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
    }
    // The statement goes first, because sqlite3_close refuses to close a connection with open
    // statements. Finalizing null after a failed prepare does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(database);
    // Callers use the same scratch path repeatedly, so the file is removed for the next call.
    fs::remove(scratch);
    return count;
}

// Gives each test its own temporary and downloads folders below one root and points TMPDIR there,
// so a test can check that a failed or finished report leaves nothing behind. The alerts and the
// revealed paths are recorded in members that the test reads afterwards.
class ErrorReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because a later setenv may invalidate the pointer from
        // getenv. An empty optional means the variable was not set, so TearDown removes it instead
        // of setting it to an empty text.
        previousTemporary_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        fs::create_directories(temporary());
        ::setenv("TMPDIR", temporary().c_str(), 1);
        fs::create_directories(downloads());
    }
    void TearDown() override
    {
        if (previousTemporary_) {
            ::setenv("TMPDIR", previousTemporary_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    fs::path temporary() const { return folder.path() / "tmp"; }
    fs::path downloads() const { return folder.path() / "Downloads"; }

    // Builds a new value at each call, so a test can change one field without touching later
    // reports. The reveal callback captures this fixture and must not outlive it.
    ErrorReportEnvironment environment()
    {
        // The time and the version are fixed, which makes the archive's name predictable: 14:05
        // UTC on December 16, 2026 for korvana 1.2.3 (45).
        return {
            .alerts = alerts,
            .configuration = KvConfigurationProvider({{"CFBundleExecutable", std::string("korvana")},
                                                      {"CFBundleShortVersionString", std::string("1.2.3")},
                                                      {"CFBundleVersion", std::string("45")}}),
            .downloadsFolder = downloads(),
            .syncDataDirectory = folder.path() / "data" / "SyncData",
            .storeFiles = {folder.path() / "data" / "Model.sqlite"},
            .logFolder = folder.path() / "logs" / "org.korvana.test",
            .crashFolder = folder.path() / "logs" / "crashes",
            .now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(14) +
                   std::chrono::minutes(5),
            .localeName = "en_US",
            .timeZone = "UTC",
            .reveal = [this](const fs::path& path) { revealed.push_back(path); },
        };
    }

    platform::testing::TemporaryFolder folder;
    // Shared with the environment, so the test can script answers before a report is made and read
    // the shown alerts after it.
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::vector<fs::path> revealed;

private:
    std::optional<std::string> previousTemporary_;
};

TEST_F(ErrorReportTest, PacksTheDatabasesInUseWholeWithTheLogsIntoAPrivateArchive)
{
    const auto data = folder.path() / "data";
    fs::create_directories(data / "SyncData");
    fs::create_directories(folder.path() / "logs" / "org.korvana.test");
    platform::testing::writeFile(folder.path() / "logs" / "org.korvana.test" / "a.log", "log line\n");

    // The engine's database, open, in WAL mode, its last rows only in the log.
    sqlite3* sync = openDatabase(data / "SyncData" / "sync.sqlite");
    // With automatic checkpoints off, SQLite does not move committed pages into the main file
    // while this connection is open. A plain copy of sync.sqlite would therefore miss rows.
    execute(sync, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE items(name TEXT);");
    for (int index = 0; index < 50; ++index) {
        execute(sync, "INSERT INTO items VALUES('item" + std::to_string(index) + "')");
    }
    // Confirms the precondition: without data in the log, the row count below would prove nothing.
    ASSERT_TRUE(fs::file_size(data / "SyncData" / "sync.sqlite-wal") > 0);
    // This database keeps SQLite's default rollback journal, so both kinds of journal are covered.
    sqlite3* store = openDatabase(data / "Model.sqlite");
    execute(store, "CREATE TABLE nodes(path TEXT); INSERT INTO nodes VALUES('/'), ('/a');");
    // The link must neither be followed nor packed; the list of names below has no entry for it.
    fs::create_symlink("/etc", data / "SyncData" / "link");

    alerts->answers = {alertFirstButtonReturn};
    const auto archive = createErrorReport(environment());
    // Closing has to wait until the report is made: the last connection to close checkpoints the
    // log into the main file, and the difficult case would be gone.
    sqlite3_close(sync);
    sqlite3_close(store);
    ASSERT_TRUE(archive);
    // The colon of the time becomes a hyphen, and 14 becomes 2 PM. The character before PM is a
    // narrow no-break space, which does not compare equal to an ordinary one.
    EXPECT_EQ(archive->filename(), "korvana 1.2.3 (45)  December 16, 2026 at 2-05\u202fPM.zip");
    EXPECT_EQ(revealed, std::vector<fs::path>{*archive});
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_EQ(alerts->shown[0].alert.buttons.size(), 2U);

    struct stat status {};
    ASSERT_EQ(::stat(archive->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    const auto entries = archiveEntries(*archive);
    std::vector<std::string> names;
    for (const auto& [name, content] : entries) {
        names.push_back(name);
    }
    // Besides the link, the -wal and -shm files are absent too: the database has to be complete as
    // a single file. Folders have their own entries, ending in a slash.
    EXPECT_EQ(names, (std::vector<std::string>{"Model.sqlite", "SyncData/", "SyncData/sync.sqlite",
                                               "org.korvana.test/", "org.korvana.test/a.log"}));
    // Each INSERT above was a commit of its own; finding all 50 rows shows that the contents of
    // the log were taken along.
    EXPECT_EQ(rowCount(folder.path() / "check.sqlite", entries.at("SyncData/sync.sqlite"), "items"), 50);
    EXPECT_EQ(rowCount(folder.path() / "check.sqlite", entries.at("Model.sqlite"), "nodes"), 2);
    EXPECT_EQ(entries.at("org.korvana.test/a.log"), "log line\n");
    // Whatever was prepared in the temporary folder must be cleaned up after success as well.
    EXPECT_TRUE(fs::is_empty(temporary()));

    // Made again in the same minute: the same name, replaced.
    alerts->answers = {alertFirstButtonReturn};
    EXPECT_EQ(createErrorReport(environment()), archive);
    // One file in the folder rules out a second copy under a numbered name.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 1);
}

TEST_F(ErrorReportTest, CancelNoDownloadsAndBadItemsWriteNothing)
{
    // The second button cancels, and the empty answer is the normal outcome of that.
    alerts->answers = {alertSecondButtonReturn};
    EXPECT_FALSE(createErrorReport(environment()));

    auto withoutDownloads = environment();
    // Here the user agrees, but there is no folder to write to, so the result is empty again.
    withoutDownloads.downloadsFolder.reset();
    alerts->answers = {alertFirstButtonReturn};
    EXPECT_FALSE(createErrorReport(withoutDownloads));

    // Nothing exists yet: an empty archive is still a report.
    alerts->answers = {alertFirstButtonReturn};
    EXPECT_TRUE(createErrorReport(environment()));
    // The archive just made is cleared away, because the checks below expect an empty downloads
    // folder.
    fs::remove_all(downloads());
    fs::create_directories(downloads());

    ZipArchiveMaker maker;
    platform::testing::writeFile(folder.path() / "a.txt", "a");
    fs::create_directories(folder.path() / "other");
    platform::testing::writeFile(folder.path() / "other" / "a.txt", "b");
    const auto destination = ZipArchiveMaker::fileURL(downloads() / "x.zip");
    // In both cases the first item is good and the second fails: a web address, then another a.txt
    // whose name clashes with the first. The work already done for the first item must leave no
    // trace.
    for (const auto& [items, kind] : std::vector<std::pair<std::vector<std::string>, ZipArchiveError::Kind>>{
             {{ZipArchiveMaker::fileURL(folder.path() / "a.txt"), "https://example.com/a.txt"},
              ZipArchiveError::Kind::notAFileURL},
             {{ZipArchiveMaker::fileURL(folder.path() / "a.txt"), ZipArchiveMaker::fileURL(folder.path() / "other" / "a.txt")},
              ZipArchiveError::Kind::fileSystem},
         }) {
        maker.urlsToZip = items;
        const auto made = maker.makeArchive(destination);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, kind) << made.error().description;
        EXPECT_TRUE(fs::is_empty(temporary()));
        EXPECT_TRUE(fs::is_empty(downloads()));
    }
    maker.urlsToZip = {"https://example.com/a.txt"};
    // The error names the offending item, so a message can tell which one it was.
    EXPECT_EQ(maker.makeArchive(destination).error().subject, "https://example.com/a.txt");
    // A blank and a percent sign must survive the way to a URL and back; left unescaped, the
    // percent sign could be read as the start of an escape.
    EXPECT_EQ(ZipArchiveMaker::filePath(ZipArchiveMaker::fileURL("/a b/%c")), fs::path("/a b/%c"));
}

using platform::testing::ScopedVariable;

TEST_F(ErrorReportTest, TheDownloadsFolderIsTheOneTheDesktopNames)
{
    const auto home = folder.path() / "home";
    fs::create_directories(home / ".config");
    // These guards must live until the end of the test. With the two XDG variables unset, the
    // standard's defaults below HOME apply: .config and .local/share.
    const ScopedVariable homeVariable("HOME", home.string());
    const ScopedVariable configVariable("XDG_CONFIG_HOME", std::nullopt);
    const ScopedVariable dataVariable("XDG_DATA_HOME", std::nullopt);
    {
        // The inner scope ends this setting before the next cases, since the environment variable
        // wins over the other sources.
        const ScopedVariable named("XDG_DOWNLOAD_DIR", std::string("/srv/downloads"));
        EXPECT_EQ(downloadsFolder(), fs::path("/srv/downloads"));
    }
    const ScopedVariable unnamed("XDG_DOWNLOAD_DIR", std::nullopt);
    // With neither variable nor user-dirs.dirs, the fallback is Downloads in the home folder. The
    // stat that follows proves the call created it, open to its owner alone.
    EXPECT_EQ(downloadsFolder(), home / "Downloads");
    struct stat status {};
    ASSERT_EQ(::stat((home / "Downloads").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    // $HOME is expanded and an absolute path is taken as it is. A value naming the home folder
    // itself, which in user-dirs.dirs means the folder is disabled, and a relative one both lead
    // to the fallback.
    for (const auto& [line, expected] : std::vector<std::pair<std::string, fs::path>>{
             {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", home / "Téléchargements"},
             {"XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
             {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home / "Downloads"},
             {"XDG_DOWNLOAD_DIR=relative", home / "Downloads"},
         }) {
        // The file is rewritten in each round, so downloadsFolder() must read it anew at each
        // call. The comment and the desktop entry check that other lines are passed over.
        platform::testing::writeFile(home / ".config" / "user-dirs.dirs",
                                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + line + "\n");
        EXPECT_EQ(downloadsFolder(), expected) << line;
    }
    EXPECT_EQ(syncDataDirectory("org.korvana.test"),
              home / ".local" / "share" / "korvana" / "org.korvana.test" / "SyncData");
    // ".." as the identifier would lead out of the korvana folder, so there is no path for it.
    EXPECT_FALSE(syncDataDirectory(".."));
}

} // namespace
} // namespace korvana::app
