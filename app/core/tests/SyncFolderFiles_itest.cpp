// The sync folder's files on real trees: the metadata folder and the
// suggested place of a sync folder, the mover, the sidebar bookmarks and the
// login item.

#include <KorvanaAppCore/FileController.h>
#include <KorvanaAppCore/FinderSidebarController.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/LoginItem.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/UserController.h>

#include "support/SettingsOnFile.h"

#include "LogTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvana::app {
namespace {

// Every test gets a fresh folder tree and starts signed in as "account-1". The metadata controller
// shares the users object, so a later signIn or a cleared user counts from its next call on.
class SyncFolderFiles : public ::testing::Test {
protected:
    SyncFolderFiles() { signIn("account-1"); }

    void signIn(const std::string& accountId)
    {
        // The user name stays "ann" for every account, so tests that switch accounts differ in the
        // account id alone.
        users->user.set(std::make_shared<ObjCUser>("ann", accountId, std::nullopt, nullptr));
    }
    // Returns the sync folder itself, not the parent. createAccountInfoFile takes this path, while
    // isSyncFolderOfOtherAccount and suggestedSyncFolderURL are given the parent, so the two must
    // not be mixed up.
    std::filesystem::path makeSyncFolder(const std::filesystem::path& parent, std::optional<std::string> accountId)
    {
        const auto folder = parent / "ORVEX Korvana";
        std::filesystem::create_directories(folder / ".kvmd.db");
        // Without an id the metadata folder exists but holds no accountId file, a state the
        // controller has to tell from a missing folder.
        if (accountId) {
            platform::testing::writeFile(folder / ".kvmd.db" / "accountId", *accountId);
        }
        return folder;
    }

    platform::testing::TemporaryFolder scratch;
    // The order of these members matters: root is read from scratch, and metadata is built from
    // users.
    const std::filesystem::path root = scratch.path();
    std::shared_ptr<UserController> users = std::make_shared<UserController>(UserController::Dependencies{});
    KvFileSystemMetadataController metadata{users};
};

TEST_F(SyncFolderFiles, AccountFileIsWrittenOnceAndOwnerExclusive)
{
    const auto sync = root / "ORVEX Korvana";
    std::filesystem::create_directory(sync);
    metadata.createAccountInfoFile(sync);
    EXPECT_EQ(platform::testing::readFile(sync / ".kvmd.db" / "accountId"), "account-1");
    struct stat status {};
    ASSERT_EQ(::stat((sync / ".kvmd.db").c_str(), &status), 0);
    // The mask keeps the group and other bits: mode 0700 gives 0, while 0755 would give 055 and
    // fail.
    EXPECT_EQ(status.st_mode & 077U, 0U);

    signIn("account-2");
    metadata.createAccountInfoFile(sync);
    // The second account is signed in by now, yet the file still names the first, which is what
    // lets a later check notice the mismatch.
    EXPECT_EQ(platform::testing::readFile(sync / ".kvmd.db" / "accountId"), "account-1") << "never rewritten";

    // A metadata folder without its file gets one.
    const auto other = makeSyncFolder(root / "other", std::nullopt);
    metadata.createAccountInfoFile(other);
    EXPECT_EQ(platform::testing::readFile(other / ".kvmd.db" / "accountId"), "account-2");
    // The one entry is accountId itself; a leftover from writing through a temporary file would
    // make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other / ".kvmd.db"),
                            std::filesystem::directory_iterator()),
              1) << "no temporary file left";

    // Without a user there is no id to store, and then not even the empty metadata folder may
    // appear.
    users->user.set(nullptr);
    const auto third = root / "third";
    std::filesystem::create_directory(third);
    metadata.createAccountInfoFile(third);
    EXPECT_FALSE(std::filesystem::exists(third / ".kvmd.db")) << "nobody signed in";
}

TEST_F(SyncFolderFiles, LinkedMetadataIsUnreadableAndNeverWrittenThrough)
{
    const auto elsewhere = root / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // The stored id differs from the signed-in "account-1", so a check that followed the link
    // would answer true; the false below shows that it did not.
    platform::testing::writeFile(elsewhere / "accountId", "account-9");

    // ".kvmd.db" is a link to a folder holding another account's file.
    const auto linkedParent = root / "linked";
    std::filesystem::create_directories(linkedParent / "ORVEX Korvana");
    std::filesystem::create_directory_symlink(elsewhere, linkedParent / "ORVEX Korvana" / ".kvmd.db");
    EXPECT_EQ(metadata.isSyncFolderOfOtherAccount(linkedParent), false);

    // ".kvmd.db" is a link to an empty folder: nothing is written there.
    const auto empty = root / "empty";
    std::filesystem::create_directory(empty);
    const auto emptyParent = root / "to-empty";
    std::filesystem::create_directories(emptyParent / "ORVEX Korvana");
    std::filesystem::create_directory_symlink(empty, emptyParent / "ORVEX Korvana" / ".kvmd.db");
    platform::testing::LogCapture log("Flow");
    metadata.createAccountInfoFile(emptyParent / "ORVEX Korvana");
    // A write that went through the link would have left an accountId file in this folder.
    EXPECT_TRUE(std::filesystem::is_empty(empty));
    EXPECT_THAT(log.records(), ::testing::Contains(::testing::Field(
                                   &platform::testing::CapturedRecord::message,
                                   ::testing::StartsWith("Failed to create the metadata folder or account file. Error: "))));

    // "accountId" is a link to another account's file.
    const auto fileLinked = makeSyncFolder(root / "file-linked", std::nullopt);
    // This time .kvmd.db is a real folder and only the file inside it is a link, so checking the
    // folder alone would not be enough.
    std::filesystem::create_symlink(elsewhere / "accountId", fileLinked / ".kvmd.db" / "accountId");
    EXPECT_EQ(metadata.isSyncFolderOfOtherAccount(root / "file-linked"), false);
    metadata.createAccountInfoFile(fileLinked);
    EXPECT_EQ(platform::testing::readFile(elsewhere / "accountId"), "account-9");
    // Needed besides the content check: replacing the link by a new file would leave the other
    // account's file intact and still change this folder.
    EXPECT_TRUE(std::filesystem::is_symlink(fileLinked / ".kvmd.db" / "accountId"));
}

TEST_F(SyncFolderFiles, AccountOfAnExistingSyncFolder)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool otherAccount;
    };
    // A readable id is compared byte for byte, so a trailing line end or other capitals make it
    // another account. A missing, malformed or oversized file names no account and gives false,
    // not an error.
    const Case cases[] = {
        {"same", "account-1", false},
        {"other", "account-2", true},
        {"line end", "account-1\n", true},
        {"case", "ACCOUNT-1", true},
        {"no file", std::nullopt, false},
        {"not UTF-8", std::string("\xC3\x28"), false},
        {"oversized", std::string(5000, 'a'), false},
    };
    for (const Case& item : cases) {
        const auto parent = root / item.name;
        makeSyncFolder(parent, item.stored);
        EXPECT_EQ(metadata.isSyncFolderOfOtherAccount(parent), item.otherAccount) << item.name;
    }
    // The parent does not exist at all, which also counts as not belonging to another account.
    EXPECT_EQ(metadata.isSyncFolderOfOtherAccount(root / "nothing"), false);
    users->user.set(nullptr);
    // The same folder answered false in the loop above. With nobody signed in there is no id to
    // compare with, and the result is an error that callers must not read as false.
    EXPECT_EQ(metadata.isSyncFolderOfOtherAccount(root / "same"),
              std::unexpected(KvFileSystemMetadataError::unknownAccountId));
    EXPECT_EQ(metadata.suggestedSyncFolderURL(root / "same"),
              std::unexpected(KvFileSystemMetadataError::unknownAccountId));
}

TEST_F(SyncFolderFiles, SuggestedPlaceOfTheSyncFolder)
{
    // Nothing there: the chosen folder itself, even inside a sync folder.
    const auto outer = makeSyncFolder(root / "outer", "account-1");
    std::filesystem::create_directories(outer / "inner");
    EXPECT_EQ(metadata.suggestedSyncFolderURL(root / "fresh"), root / "fresh");
    EXPECT_EQ(metadata.suggestedSyncFolderURL(outer / "inner"), outer / "inner");

    // This account's folder: the chosen folder.
    makeSyncFolder(root / "mine", "account-1");
    EXPECT_EQ(metadata.suggestedSyncFolderURL(root / "mine"), root / "mine");

    // Another account's: the first free numbered folder beside it.
    makeSyncFolder(root / "theirs", "account-2");
    // The appended empty element makes the expected path end in a separator. Paths compare element
    // by element, so the same path without it would not be equal.
    EXPECT_EQ(metadata.suggestedSyncFolderURL(root / "theirs"), root / "theirs" / "ORVEX Korvana 1" / "");
    // An empty folder is enough to occupy number 1, and the next suggestion moves on to 2.
    std::filesystem::create_directory(root / "theirs" / "ORVEX Korvana 1");
    EXPECT_EQ(metadata.suggestedSyncFolderURL(root / "theirs"), root / "theirs" / "ORVEX Korvana 2" / "");

    // Inside a sync folder with a sync folder of its own: beside the nearest
    // ancestor that is inside none.
    makeSyncFolder(outer / "inner", "account-1");
    // Both folders belong to the signed-in account, so it is the nesting that moves the
    // suggestion. From inner the way leads up past root/outer/ORVEX Korvana, which holds .kvmd.db,
    // to root/outer, where number 1 is still free.
    EXPECT_EQ(metadata.suggestedSyncFolderURL(outer / "inner"), root / "outer" / "ORVEX Korvana 1" / "")
        << "outer/ORVEX Korvana holds .kvmd.db, so outer itself is the nearest ancestor outside";

    // The folder inner holds no .kvmd.db directly, only a folder above it and one below it do, and
    // the answer is still true.
    EXPECT_TRUE(metadata.hasMetadataFolder(outer / "inner"));
    EXPECT_FALSE(metadata.hasMetadataFolder(root / "fresh"));
    // The top of the file system has no parent to go on to, and the call has to end there with
    // false.
    EXPECT_FALSE(metadata.hasMetadataFolder("/"));
}

TEST_F(SyncFolderFiles, MoverMovesEntriesWithoutReplacingAny)
{
    const auto settings = testing::settingsOnFile(root / "suite.json");
    const auto source = root / "old";
    std::filesystem::create_directories(source / "docs" / "deep");
    platform::testing::writeFile(source / "docs" / "deep" / "a.txt", "a");
    platform::testing::writeFile(source / "b.txt", "b");
    platform::testing::writeFile(source / "clash.txt", "mine");
    // The link leads to a folder outside the tree, so a mover that followed it would handle the
    // contents of /etc instead of the link.
    std::filesystem::create_symlink("/etc", source / "link");
    const auto target = root / "new" / "place";
    std::filesystem::create_directories(target);
    platform::testing::writeFile(target / "clash.txt", "theirs");
    // The root starts as a path that is neither the source nor the target of the first move, so
    // any change the mover makes to it is visible.
    settings->setSyncRoot((root / "new").string());

    platform::testing::LogCapture log("Flow");
    FileController(settings).move(source.string(), target.string());
    EXPECT_EQ(platform::testing::readFile(target / "docs" / "deep" / "a.txt"), "a");
    EXPECT_EQ(platform::testing::readFile(target / "b.txt"), "b");
    EXPECT_EQ(platform::testing::readFile(target / "clash.txt"), "theirs") << "an existing target is never replaced";
    EXPECT_EQ(platform::testing::readFile(source / "clash.txt"), "mine");
    EXPECT_TRUE(std::filesystem::is_symlink(target / "link")) << "moved as a link";
    // A clash on a single entry does not count as a failed move: the other entries went over and
    // the root setting is left alone.
    EXPECT_EQ(settings->syncRoot(), (root / "new").string());
    std::vector<std::string> messages;
    for (const auto& record : log.records()) {
        messages.push_back(record.message);
    }
    EXPECT_THAT(messages, ::testing::Contains("Cannot move item from " + (source / "clash.txt").string() + " to " +
                                              (target / "clash.txt").string() + "."));

    // A destination that cannot be created: nothing moves, the root goes back.
    platform::testing::writeFile(root / "file", "x");
    // A folder cannot be made below a regular file, whatever the permissions, so this failure also
    // happens for root.
    FileController(settings).move(target.string(), (root / "file" / "sub").string());
    EXPECT_TRUE(std::filesystem::exists(target / "b.txt"));
    // Going back means the root is set to the source of the failed move: it was root/new before
    // the call and is root/new/place after it.
    EXPECT_EQ(settings->syncRoot(), target.string());
}

/// A resolver over fixed folders and names.
class FixedPathResolver final : public PathResolver {
public:
    // The order of folders counts: the first one is the sync folder and the only one given out for
    // the sidebar. The list must not be empty, since sidebarPaths reads its front.
    FixedPathResolver(std::vector<std::filesystem::path> folders, std::vector<std::string> names)
        : folders_(std::move(folders))
        , names_(std::move(names))
    {
    }
    std::vector<std::string> userFolderNames() const override { return names_; }
    void prepareFolders() override {}
    std::vector<std::filesystem::path> sidebarPaths() const override { return {folders_.front()}; }
    std::vector<std::filesystem::path> syncFolderPaths() const override { return folders_; }

private:
    std::vector<std::filesystem::path> folders_;
    std::vector<std::string> names_;
};

TEST_F(SyncFolderFiles, BookmarksKeepForeignLinesByteForByte)
{
    const auto sync = root / "ORVEX Korvana";
    const auto personal = sync / "users" / "ann";
    std::filesystem::create_directories(personal);
    std::filesystem::create_directory(root / "Music");
    // Neither the config folder nor gtk-3.0 exists yet, so the first addFavorite has to create
    // them along with the file.
    const auto bookmarks = root / "config" / "gtk-3.0" / "bookmarks";
    const auto resolver = std::make_shared<FixedPathResolver>(std::vector{sync, personal}, std::vector<std::string>{"ann"});
    FinderSidebarController sidebar(resolver, {bookmarks, ""});

    EXPECT_EQ(sidebar.currentFavorites(), std::vector<FinderSidebarFavorite>{}) << "no file: no favourites";
    sidebar.addFavorite({sync, "ORVEX Korvana"});
    // The first space in a line separates the address from the label, so the space within the path
    // is written as %20 while the one in the label stays.
    EXPECT_EQ(platform::testing::readFile(bookmarks), "file://" + root.string() + "/ORVEX%20Korvana ORVEX Korvana\n");

    // Lines that the account does not own, apart from the dead entry labelled "ann", which matches
    // the resolver's user folder name. The label "ann2" only begins like it and must survive.
    const std::string foreign = "file://" + root.string() + "/Music\n"
                                "garbage without a scheme\n"
                                "\xFF\xFE not UTF-8\n"
                                "sftp://host/share Server\n"
                                "file:///nowhere/ann ann\n"
                                "file:///nowhere/x ann2\r\n"
                                "\n";
    platform::testing::writeFile(bookmarks, foreign + "file://" + root.string() + "/ORVEX%20Korvana/ Old entry\n" +
                             "file://" + root.string() + "/ORVEX%20Korvana/users/ann\n" + "last line, no end");
    const auto favorites = sidebar.currentFavorites();
    ASSERT_TRUE(favorites.has_value());
    std::vector<std::string> names;
    for (const auto& favorite : *favorites) {
        names.push_back(favorite.name);
    }
    // Ten lines give five favourites. Those without a scheme, the one that is not UTF-8, the blank
    // one and the one ending in a carriage return are passed over, and an entry without a label is
    // named after its last folder.
    EXPECT_THAT(names, ::testing::ElementsAre("Music", "Server", "ann", "Old entry", "ann"));
    EXPECT_EQ((*favorites)[0].url, root / "Music");
    EXPECT_EQ((*favorites)[1].url, std::nullopt) << "no local folder";
    EXPECT_EQ((*favorites)[2].url, std::nullopt) << "leads nowhere";

    // Set-up: the account's entries go (the folder, its duplicate, the
    // personal folder and the dead entry named like the user), one comes back
    // at the end; every other line stays as it was.
    sidebar.removeAccountFavorites();
    sidebar.addFavorite({sync, "ORVEX Korvana"});
    // Compared with the file above, four entries are gone, and the unfinished last line has gained
    // a line end, without which the new entry would have been glued to it.
    const std::string kept = "file://" + root.string() + "/Music\n"
                             "garbage without a scheme\n"
                             "\xFF\xFE not UTF-8\n"
                             "sftp://host/share Server\n"
                             "file:///nowhere/x ann2\r\n"
                             "\n"
                             "last line, no end\n";
    EXPECT_EQ(platform::testing::readFile(bookmarks), kept + "file://" + root.string() + "/ORVEX%20Korvana ORVEX Korvana\n");

    // A favourite without a folder has no address to write, so the file must stay the same to the
    // byte.
    sidebar.addFavorite({std::nullopt, "nothing"});
    EXPECT_EQ(platform::testing::readFile(bookmarks), kept + "file://" + root.string() + "/ORVEX%20Korvana ORVEX Korvana\n");

    // Too large to be a bookmarks file: left alone.
    platform::testing::writeFile(bookmarks, std::string((1U << 20U) + 1, 'x'));
    // The file is one byte over 1,048,576. The empty optional means that the bookmarks could not
    // be read, unlike the empty list for a missing file.
    EXPECT_EQ(sidebar.currentFavorites(), std::nullopt);
    sidebar.addFavorite({sync, "ORVEX Korvana"});
    // Adding must refuse as well: rewriting from a list that was never read would lose the
    // content.
    EXPECT_EQ(std::filesystem::file_size(bookmarks), (1U << 20U) + 1);
}

TEST_F(SyncFolderFiles, FolderIconThroughGioOrOneLogLine)
{
    const auto sync = root / "ORVEX Korvana";
    std::filesystem::create_directory(sync);
    const auto bin = root / "bin";
    std::filesystem::create_directory(bin);
    const auto record = root / "gio-arguments";
    // A stand-in for gio that writes down the words it was given.
    platform::testing::writeFile(bin / "gio", "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\"; done > '" + record.string() + "'\n");
    // The script must be executable to be found through PATH and run.
    std::filesystem::permissions(bin / "gio", std::filesystem::perms::owner_all);
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const auto resolver = std::make_shared<FixedPathResolver>(std::vector{sync}, std::vector<std::string>{});
    FinderSidebarController sidebar(resolver, {root / "bookmarks", "file:///icons/korvana folder.png"});

    ::setenv("PATH", bin.c_str(), 1);
    // PATH now holds nothing but this folder. The script still works because it names /bin/sh in
    // full and uses only words built into the shell.
    sidebar.addFavorite({sync, "ORVEX Korvana"});
    // Each argument fills one line, so the spaces in the folder path and in the icon address show
    // that both were passed whole and not split by a shell.
    EXPECT_EQ(platform::testing::readFile(record),
              "set\n" + sync.string() + "\nmetadata::custom-icon\nfile:///icons/korvana folder.png\n");

    ::setenv("PATH", (root / "empty").c_str(), 1);
    platform::testing::LogCapture log("FinderSidebar");
    // PATH points to a folder that was never made, so gio cannot be found; the bookmark must be
    // written all the same. The capture was opened after the first call, so its single record
    // belongs to this one.
    sidebar.addFavorite({sync, "ORVEX Korvana"});
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(log.records().size(), 1u);
    const std::string entry = "file://" + root.string() + "/ORVEX%20Korvana ORVEX Korvana\n";
    // The entry stands there twice because addFavorite does not look for an existing one; a caller
    // that wants a single entry runs removeAccountFavorites first.
    EXPECT_EQ(platform::testing::readFile(root / "bookmarks"), entry + entry);
}

TEST_F(SyncFolderFiles, LoginItemIsAnAutostartEntryForTheHelper)
{
    const auto autostart = root / "config" / "autostart";
    // The helper path holds a space, a dollar sign and a percent sign, each of which needs its own
    // treatment in an Exec line.
    const LoginItem item({"com.korvana.desktop", "/opt/Kor vana/$bin/100%/korvana-launch-helper", autostart});
    // The suffix is added to the whole identifier, even though that already ends in "desktop".
    EXPECT_EQ(item.entryFile(), autostart / "com.korvana.desktop.desktop");
    ASSERT_TRUE(item.setEnabled(true));
    // The quotes keep the space inside one argument. $bin is stored as \\$bin, since the dollar
    // sign is escaped for the quoted argument and that backslash once more for the string value,
    // and 100% becomes 100%% because a single percent sign starts a field code.
    EXPECT_EQ(platform::testing::readFile(item.entryFile()), "[Desktop Entry]\n"
                                          "Type=Application\n"
                                          "Name=Korvana\n"
                                          "Comment=Starts Korvana when you log in\n"
                                          "Exec=\"/opt/Kor vana/\\\\$bin/100%%/korvana-launch-helper\"\n"
                                          "Terminal=false\n"
                                          "NoDisplay=true\n"
                                          "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(item.setEnabled(true)) << "written again over itself";
    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(std::filesystem::exists(item.entryFile()));
    // Switching off asks for the entry to be absent, so a missing file is a success and the call
    // can be repeated.
    EXPECT_TRUE(item.setEnabled(false)) << "already gone";

    // An entry is written only for an absolute helper path, and a line break is refused because it
    // would end the Exec line early and let the rest pass as a line of its own.
    EXPECT_FALSE(LoginItem({"x", "relative/helper", autostart}).setEnabled(true));
    EXPECT_FALSE(LoginItem({"x", "/opt/line\nend", autostart}).setEnabled(true));
    // Both refused items share the identifier "x", so this one check shows that neither left a
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(autostart / "x.desktop"));
}

} // namespace
} // namespace korvana::app
