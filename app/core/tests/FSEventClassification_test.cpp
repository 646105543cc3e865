/*
 * Checks how a batch of raw file system events becomes an ordered list of actions. classifyEvent
 * picks the action for one event, classify does so for a batch, sortForDispatch orders classified
 * events, and mergeReplacements joins a move and a deletion of one path into a replacement. The
 * events are built in memory and existence is passed in as a value or a callback, so no real files
 * are needed. Results are mostly compared as lines of text from summary(), which show a wrong
 * order as well as a wrong action.
 */
#include <KorvanaAppCore/FSEventClassification.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using korvana::app::fsevents::classify;
using korvana::app::fsevents::classifyEvent;
using korvana::app::fsevents::mergeReplacements;
using korvana::app::fsevents::sortForDispatch;
using korvana::platform::actionName;
using korvana::platform::FSEvent;
using korvana::platform::FSEventAction;
using Flags = FSEvent::Flags;
using A = FSEventAction;

namespace {

// The default action none stands for an event not yet classified, as the classification tests need
// it; the sorting and merging tests pass the action themselves.
FSEvent event(std::string path, Flags flags, std::uint64_t id = 1, std::string oldPath = {}, A action = A::none)
{
    return FSEvent{std::move(path), flags, id, action, std::move(oldPath)};
}

// Turns each event into a line such as "fileMovedOrRenamed /r/a.txt -> /r/b.txt #11", keeping the
// order. The flags are left out, so a difference in them alone does not show.
std::vector<std::string> summary(const std::vector<FSEvent>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(std::string(actionName(e.action)) + " " + (e.oldPath.empty() ? "" : e.oldPath + " -> ") + e.path +
                      " #" + std::to_string(e.id));
    }
    return out;
}

} // namespace

TEST(FSEventClassification, EveryRowOfTheTable)
{
    // One input with its expected action: exists tells whether the item is there now, renamed is
    // the number of renames in the whole batch, and a filled oldPath marks the new half of a
    // rename.
    struct Row {
        const char* what;
        bool exists;
        Flags flags;
        std::size_t renamed;
        const char* oldPath;
        A expected;
    };
    // A single rename has no partner in the batch, so the item came from or went to somewhere
    // outside: present means added, gone means deleted. With two renames, a gone item without an
    // old path is the old half and is ignored, as the new half reports the move. The removal of a
    // present item counts only when no further flags are set: with xattrMod added, the result is
    // none instead of fileDeleted.
    const Row rows[] = {
        {"the only rename of the batch, item here: moved in", true, {Flags::renamed, Flags::isFile}, 1, "", A::fileAdded},
        {"the only rename, a folder here: moved in", true, {Flags::renamed, Flags::isDirectory}, 1, "", A::directoryAdded},
        {"renamed file here", true, {Flags::renamed, Flags::isFile}, 2, "/r/a", A::fileMovedOrRenamed},
        {"renamed folder here", true, {Flags::renamed, Flags::isDirectory}, 2, "/r/a", A::directoryMovedOrRenamed},
        {"file created and written", true, {Flags::created, Flags::modified, Flags::isFile}, 0, "", A::fileAdded},
        {"file written", true, {Flags::modified, Flags::isFile}, 0, "", A::fileUpdated},
        {"renamed and created file", true, {Flags::renamed, Flags::created, Flags::isFile}, 2, "", A::fileUpdated},
        {"file cloned", true, {Flags::created, Flags::itemCloned, Flags::isFile}, 0, "", A::fileAdded},
        {"exactly removed file, here again", true, {Flags::removed, Flags::isFile}, 0, "", A::fileDeleted},
        {"removed file with more flags", true, {Flags::removed, Flags::xattrMod, Flags::isFile}, 0, "", A::none},
        {"file owner changed", true, {Flags::changeOwner, Flags::isFile}, 0, "", A::itemPermissionChanged},
        {"file only created", true, {Flags::created, Flags::isFile}, 0, "", A::none},
        {"link created and written", true, {Flags::created, Flags::modified, Flags::isSymlink}, 0, "", A::directoryAdded},
        {"folder created", true, {Flags::created, Flags::isDirectory}, 0, "", A::directoryAdded},
        {"exactly removed folder, here again", true, {Flags::removed, Flags::isDirectory}, 0, "", A::directoryDeleted},
        {"events lost below a folder", true, {Flags::mustScanSubDirs, Flags::kernelDropped}, 0, "", A::mustScanSubDirs},
        {"link owner changed", true, {Flags::changeOwner, Flags::isSymlink}, 0, "", A::itemPermissionChanged},
        {"folder attributes", true, {Flags::xattrMod, Flags::isDirectory}, 0, "", A::none},
        {"the only rename, item gone: moved out", false, {Flags::renamed, Flags::isFile}, 1, "", A::itemDeleted},
        {"gone, not renamed", false, {Flags::removed, Flags::isDirectory}, 0, "", A::itemDeleted},
        {"written, then gone", false, {Flags::modified, Flags::isFile}, 0, "", A::itemDeleted},
        {"renamed and created, gone", false, {Flags::renamed, Flags::created, Flags::isFile}, 2, "", A::ignore},
        {"new half of a rename, gone again", false, {Flags::renamed, Flags::isFile}, 2, "/r/a", A::itemDeleted},
        {"old half of a rename", false, {Flags::renamed, Flags::isFile}, 2, "", A::ignore},
    };
    // The path and the id are the same in all rows, so the flags, the existence, the count and the
    // old path decide the result.
    for (const auto& row : rows) {
        EXPECT_EQ(classifyEvent(event("/r/x", row.flags, 1, row.oldPath), row.exists, row.renamed), row.expected)
            << row.what;
    }
}

TEST(FSEventClassification, ClassifiesEachDistinctEventOnceAndCountsRenamesOverTheBatch)
{
    // /r/a.txt is missing here because it is the old name of the rename to /r/b.txt.
    const std::set<std::string> present{"/r/b.txt", "/r/in.txt"};
    // The count must cover the batch: judged alone, the event for /r/a.txt would be a single
    // rename of a missing item and become itemDeleted instead of ignore. The repeated event 11
    // differs just in its old path, which is not part of the comparison, so the first one wins.
    const std::vector<FSEvent> batch{
        event("/r/a.txt", {Flags::renamed, Flags::isFile}, 10),
        event("/r/b.txt", {Flags::renamed, Flags::isFile}, 11, "/r/a.txt"),
        // The same event again (id, path and flags agree): skipped.
        event("/r/b.txt", {Flags::renamed, Flags::isFile}, 11, "/r/elsewhere"),
        event("/r/in.txt", {Flags::created, Flags::modified, Flags::isFile}, 12),
    };
    const auto classified = classify(batch, [&](const std::string& p) { return present.contains(p); });
    EXPECT_EQ(summary(classified), (std::vector<std::string>{"ignore /r/a.txt #10",
                                                             "fileMovedOrRenamed /r/a.txt -> /r/b.txt #11",
                                                             "fileAdded /r/in.txt #12"}));
}

TEST(FSEventClassification, OrdersByRankThenId)
{
    // The ids run against the ranks on purpose: 8 must come first and 0 only sixth. The two
    // directoryAdded events share a rank and are given as 9 then 4, so only there does the id
    // decide.
    std::vector<FSEvent> events{
        event("/r/p", {}, 1, "", A::itemPermissionChanged), event("/r/i", {}, 2, "", A::ignore),
        event("/r/d2", {}, 9, "", A::directoryAdded),        event("/r/f", {}, 3, "", A::fileAdded),
        event("/r/d1", {}, 4, "", A::directoryAdded),        event("/r/x", {}, 5, "", A::itemDeleted),
        event("/r", {}, 8, "", A::mustScanSubDirs),          event("/r/r", {}, 7, "", A::fileReplaced),
        event("/r/n", {}, 6, "", A::none),                   event("/r/u", {}, 0, "", A::fileUpdated),
    };
    sortForDispatch(events);
    EXPECT_EQ(summary(events),
              (std::vector<std::string>{"mustScanSubDirs /r #8", "directoryAdded /r/d1 #4", "directoryAdded /r/d2 #9",
                                        "fileAdded /r/f #3", "fileReplaced /r/r #7", "fileUpdated /r/u #0",
                                        "itemDeleted /r/x #5", "none /r/n #6", "itemPermissionChanged /r/p #1",
                                        "ignore /r/i #2"}));
}

TEST(FSEventClassification, APathRemovedAndMadeAgainHasItsRemovalFirst)
{
    // A folder replaced by a file of the same name, beside other changes;
    // a file made and then removed keeps the ranks' order.
    std::vector<FSEvent> events{
        event("/r/plan/steps.txt", {}, 1, "", A::itemDeleted), event("/r/plan", {}, 2, "", A::directoryDeleted),
        event("/r/plan", {}, 3, "", A::none),                  event("/r/plan", {}, 4, "", A::fileUpdated),
        event("/r/other", {}, 5, "", A::fileAdded),            event("/r/gone", {}, 6, "", A::fileAdded),
        event("/r/gone", {}, 7, "", A::itemDeleted),
    };
    // By rank alone, fileUpdated would precede directoryDeleted. For /r/plan the removal has id 2
    // and the update id 4, so the removal moves ahead; handled the other way round, it would take
    // away the new file.
    sortForDispatch(events);
    // /r/gone was added as 6 and deleted as 7, so the order by rank already matches what happened.
    // The none event of /r/plan stays at its own rank and is not drawn forward.
    EXPECT_EQ(summary(events), (std::vector<std::string>{"fileAdded /r/other #5", "fileAdded /r/gone #6",
                                                          "directoryDeleted /r/plan #2", "fileUpdated /r/plan #4",
                                                          "itemDeleted /r/plan/steps.txt #1", "itemDeleted /r/gone #7",
                                                          "none /r/plan #3"}));
}

TEST(FSEventClassification, MergesAMoveAndADeletionOfOnePathIntoAReplacement)
{
    struct Case {
        const char* what;
        std::vector<FSEvent> sorted;
        std::vector<std::string> expected;
    };
    // The replacement takes the old path from the move, but the place and the id from the
    // deletion: move 5 and deletion 3 give 3, move 5 and deletion 6 give 6. In the first case the
    // unrelated event 2 therefore comes before it. Both the path and the kind must agree, so a
    // file's move and a folder's deletion remain two events.
    const Case cases[] = {
        {"a safe-save: the new file moved onto the old one",
         {event("/r/a.txt", {Flags::renamed, Flags::isFile}, 5, "/r/tmp", A::fileMovedOrRenamed),
          event("/r/x", {Flags::removed}, 2, "", A::itemDeleted),
          event("/r/a.txt", {Flags::removed, Flags::isFile}, 3, "", A::fileDeleted)},
         {"itemDeleted /r/x #2", "fileReplaced /r/tmp -> /r/a.txt #3"}},
        {"a folder moved onto another",
         {event("/r/d", {Flags::renamed}, 5, "/r/e", A::directoryMovedOrRenamed),
          event("/r/d", {Flags::removed, Flags::isDirectory}, 6, "", A::directoryDeleted)},
         {"directoryReplaced /r/e -> /r/d #6"}},
        {"a move and a deletion of different paths stay apart",
         {event("/r/a", {}, 1, "/r/o", A::fileMovedOrRenamed), event("/r/b", {}, 2, "", A::fileDeleted)},
         {"fileMovedOrRenamed /r/o -> /r/a #1", "fileDeleted /r/b #2"}},
        {"a file's move and a folder's deletion do not pair",
         {event("/r/a", {}, 1, "/r/o", A::fileMovedOrRenamed), event("/r/a", {}, 2, "", A::directoryDeleted)},
         {"fileMovedOrRenamed /r/o -> /r/a #1", "directoryDeleted /r/a #2"}},
        {"nothing", {}, {}},
    };
    // The whole list is compared, so a move or deletion left over beside its replacement would
    // fail the case.
    for (const auto& c : cases) {
        EXPECT_EQ(summary(mergeReplacements(c.sorted)), c.expected) << c.what;
    }
}
