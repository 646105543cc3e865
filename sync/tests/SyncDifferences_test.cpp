/*
 * Checks sync rules that need neither a database nor a server: values go in and the returned
 * decision is compared. A set of differences is turned into an ordered list of actions, and the
 * differences of both sides together decide whether a conflict copy is made. Further tests cover
 * name comparison, the paths shown in rename events and the conversion of raw numbers. The
 * conflict suffix is state shared by the whole process, so the test that changes it must put the
 * default back.
 */
#include <KorvanaSync/core/ConflictSuffix.h>
#include <KorvanaSync/core/NameComparison.h>
#include <KorvanaSync/core/SyncDifference.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/remote/APIItemWithHash.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace korvana::sync {
namespace {

using enum SyncDifference;
using A = SyncUpdateAction;

// Bit i of the mask selects entry i of allSyncDifferences, so mask 5 (binary 101) gives entries 0
// and 2. With five differences the masks 0 to 31 produce each possible set once.
SyncDifferences setOfMask(unsigned mask)
{
    SyncDifferences set;
    for (std::size_t bit = 0; bit < allSyncDifferences.size(); ++bit) {
        if (mask & (1u << bit)) {
            set.insert(allSyncDifferences[bit]);
        }
    }
    return set;
}

// The action table, row by row, for a file: every one of the 32 sets is
// listed once, so a set missing here or listed twice fails the test.
TEST(SyncDifferencesTest, OrderedActionsForEveryFileDifferenceSet)
{
    // The rows hold the 16 sets without contentHash. A modifiedTime difference gets no action of
    // its own next to size or next to name alone, but it does after a move: {name, modifiedTime}
    // gives only rename, {parentID, modifiedTime} gives move, then modifiedTime.
    const std::vector<std::pair<std::vector<SyncDifferences>, SyncUpdateActions>> rows{
        {{{}}, {}},
        {{{size}, {modifiedTime, size}}, {A::truncate}},
        {{{modifiedTime}}, {A::modifiedTime}},
        {{{parentID}, {name, parentID}}, {A::move}},
        {{{name}, {name, modifiedTime}}, {A::rename}},
        {{{parentID, size}, {parentID, modifiedTime, size}, {name, parentID, size}, {name, parentID, modifiedTime, size}},
         {A::move, A::truncate}},
        {{{parentID, modifiedTime}, {name, parentID, modifiedTime}}, {A::move, A::modifiedTime}},
        {{{name, size}, {name, modifiedTime, size}}, {A::rename, A::truncate}},
    };
    std::map<SyncDifferences, SyncUpdateActions> expected;
    for (const auto& [sets, actions] : rows) {
        for (const auto& set : sets) {
            // emplace reports false for a key already present, so a set listed in two rows stops
            // the test here.
            ASSERT_TRUE(expected.emplace(set, actions).second) << description(set);
        }
    }
    for (unsigned mask = 0; mask < 32; ++mask) {
        const SyncDifferences set = setOfMask(mask);
        // The other 16 sets contain contentHash, and for a file they all reduce to a single
        // updateData, whatever else differs.
        if (set.contains(contentHash)) {
            expected.emplace(set, SyncUpdateActions{A::updateData});
        }
    }
    ASSERT_EQ(expected.size(), 32u);
    for (const auto& [set, actions] : expected) {
        EXPECT_EQ(orderedActions(set, ItemType::file), actions) << description(set);
        // An item of unknown type is handled by the file table, not the directory rules.
        EXPECT_EQ(orderedActions(set, ItemType::unknown), actions) << description(set);
    }
}

TEST(SyncDifferencesTest, DirectoriesIgnoreContentDifferences)
{
    EXPECT_EQ(orderedActions({contentHash}, ItemType::directory), SyncUpdateActions{});
    // For a directory contentHash is dropped and the remaining differences decide, whereas for a
    // file it would replace the rename with updateData.
    EXPECT_EQ(orderedActions({contentHash, name}, ItemType::directory), SyncUpdateActions{A::rename});
    EXPECT_EQ(orderedActions({contentHash, parentID, modifiedTime}, ItemType::directory),
              (SyncUpdateActions{A::move, A::modifiedTime}));
    EXPECT_EQ(orderedActions({name, parentID, modifiedTime, size, contentHash}, ItemType::file),
              SyncUpdateActions{A::updateData});
    EXPECT_EQ(description({name, size}), "[name, size]");
    EXPECT_EQ(description(SyncUpdateActions{A::move, A::truncate}), "[move, truncate]");
}

TEST(SyncDifferencesTest, ConflictCopyRule)
{
    // Builds a server item in which only the size varies between cases; no value means the server
    // gave no size.
    auto listed = [](std::optional<std::int64_t> size) {
        return std::make_shared<APIItemWithHash>("r1", std::string("p"), "a.txt", ItemType::file, "/a.txt", size,
                                                 common::Date(std::chrono::seconds(1)), "nh", "ch", "mh",
                                                 std::nullopt, true, true, false);
    };
    struct Case {
        const char* what;
        SyncContext context;
        SyncDifferences api;
        SyncDifferences local;
        ConflictCopySpecialCase special;
        bool expected;
    };
    const auto none = ConflictCopySpecialCase::none();
    // Without a special case both sides must contain contentHash. For a new remote container the
    // API set does not matter: the local set needs contentHash, the container must not be
    // uploading, and the server size must be known and above zero.
    const std::vector<Case> cases{
        {"both contents, first sync", SyncContext::firstSync, {contentHash}, {contentHash, size}, none, true},
        // Both contents changed in a regular loop: the local edit is kept as a
        // copy instead of being overwritten by the server's version.
        {"both contents, regular sync", SyncContext::regularSync, {contentHash}, {contentHash}, none, true},
        {"server content only", SyncContext::firstSync, {contentHash}, {modifiedTime}, none, false},
        {"local content only", SyncContext::regularSync, {name}, {contentHash}, none, false},
        {"new container", SyncContext::regularSync, {}, {contentHash},
         ConflictCopySpecialCase::newRemoteContainer(false, listed(5)), true},
        {"new container, empty server file", SyncContext::firstSync, {contentHash}, {contentHash},
         ConflictCopySpecialCase::newRemoteContainer(false, listed(0)), false},
        {"new container, no server size", SyncContext::firstSync, {contentHash}, {contentHash},
         ConflictCopySpecialCase::newRemoteContainer(false, listed(std::nullopt)), false},
        {"new container, uploading", SyncContext::firstSync, {contentHash}, {contentHash},
         ConflictCopySpecialCase::newRemoteContainer(true, listed(5)), false},
        {"new container, same local content", SyncContext::firstSync, {contentHash}, {size},
         ConflictCopySpecialCase::newRemoteContainer(false, listed(5)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shouldTriggerConflictCopy(c.context, c.api, c.local, c.special), c.expected) << c.what;
    }
}

TEST(SyncDifferencesTest, NamesCompareByFullCaseFoldingOfNFC)
{
    struct Case {
        std::string lhs;
        std::string rhs;
        bool same;
    };
    // Full folding may change the length, as ß becomes ss, and it maps both σ and the final ς to
    // the same letter. In the escaped strings a hex escape runs on through following hex digits,
    // so a letter from a to f directly after one would become part of it.
    const std::vector<Case> cases{
        {"Report.TXT", "report.txt", true},
        {"Straße", "STRASSE", true},
        {"\xC3\xA9t\xC3\xA9", "E\xCC\x81TE\xCC\x81", true}, // "été", "ÉTÉ" decomposed
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
        {"a.txt", "a.txt ", false},
        {"i", "\xC4\xB1", false}, // dotless i is its own letter
        {std::string("bad\xFF"), std::string("BAD\xFF"), false}, // not UTF-8: compared exactly
        {std::string("bad\xFF"), std::string("bad\xFF"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSameNameIgnoringCase(c.lhs, c.rhs), c.same) << c.lhs << " / " << c.rhs;
    }
}

TEST(SyncDifferencesTest, RenameEventNamesThePathBelowTheRoot)
{
    const std::filesystem::path root = "/home/u/Korvana";
    EXPECT_EQ(SyncEvent::localItemRenamedDueToNameConflict(root / "Docs" / "a b.txt", root, "a b(1).txt"),
              SyncEvent::localItemRenamedDueToNameConflict("/Docs/a b.txt", "a b(1).txt"));
    // Korvana2 begins with the same text as the root but is a different directory. The check must
    // compare whole path components; a plain string prefix would accept this path.
    EXPECT_EQ(SyncEvent::localItemRenamedDueToNameConflict("/home/u/Korvana2/a.txt", root, "x"), std::nullopt);
    EXPECT_EQ(SyncEvent::localItemRenamedDueToNameConflict("/home/u/a.txt", root, "x"), std::nullopt);
    EXPECT_EQ(SyncEvent::teamfolderAccessGranted("Team").name(), "Team");
    EXPECT_EQ(SyncEvent::minimumFreeSpaceReached().kind(), SyncEvent::Kind::minimumFreeSpaceReached);
}

TEST(SyncDifferencesTest, ExistBehaviorRawValues)
{
    // The raw values 0, 1 and 2 stand for error, rename and override; numbers on either side of
    // that range give no value instead of a default.
    EXPECT_EQ(syncItemExistBehavior(0), SyncItemExistBehavior::error);
    EXPECT_EQ(syncItemExistBehavior(2), SyncItemExistBehavior::override);
    EXPECT_EQ(syncItemExistBehavior(3), std::nullopt);
    EXPECT_EQ(syncItemExistBehavior(-1), std::nullopt);
    EXPECT_EQ(rawValue(SyncItemExistBehavior::rename), 1);
}

TEST(SyncDifferencesTest, ConflictSuffixIsSharedAcrossThreads)
{
    // Holds only while no earlier test in the process has left another suffix behind.
    EXPECT_EQ(conflict_suffix::current(), "-konflikt");
    std::thread writer([] { conflict_suffix::set("-clash"); });
    // Joining orders the write before the read below. With a suffix kept per thread, this thread
    // would still see the default.
    writer.join();
    EXPECT_EQ(conflict_suffix::current(), "-clash");
    // Reached even when a check above fails, because EXPECT does not leave the test, so later
    // tests find the default again.
    conflict_suffix::set(std::string(conflict_suffix::defaultSuffix));
}

} // namespace
} // namespace korvana::sync
