/*
 * Checks events built by hand: their log text against exact strings, and that equality and the
 * hash agree on which events are the same.
 */
#include <KorvanaPlatform/FSEvent.h>

#include <gtest/gtest.h>

#include <unordered_set>

using korvana::platform::FSEvent;
using korvana::platform::FSEventAction;
using korvana::platform::FSEventHash;
using Flags = FSEvent::Flags;

TEST(FSEvent, TextFormsForLogLines)
{
    struct Case {
        FSEvent event;
        const char* text;
    };
    // The arrow form appears only with a non-empty old path. In the third case the number is the
    // whole raw value, named bit included: 0x1800001 is 25165825.
    const Case cases[] = {
        {{"/r/a.txt", Flags{Flags::created, Flags::isFile}, 7, FSEventAction::fileAdded, ""},
         "7 fileAdded /r/a.txt < | created | isFile |  >>"},
        {{"/r/b.txt", Flags{Flags::renamed, Flags::isFile}, 21, FSEventAction::fileMovedOrRenamed, "/r/a.txt"},
         "21 fileMovedOrRenamed /r/a.txt -> /r/b.txt  < | renamed | isFile |  >>"},
        // The unnamed bit stands as the decimal raw value; bits above it are not written.
        {{"/r", Flags{0x800000U | Flags::mustScanSubDirs | 0x1000000U}, 0, FSEventAction::none, ""},
         "0 none /r < | mustScanSubDirs | 25165825 |  >>"},
        {{"/r", Flags{}, 1, FSEventAction::ignore, ""}, "1 ignore /r < |  >>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.text(), c.text);
    }
}

TEST(FSEvent, EqualityAndHashIgnoreActionAndOldPath)
{
    const FSEvent a{"/r/a", Flags{Flags::renamed}, 3, FSEventAction::ignore, ""};
    const FSEvent sameButClassified{"/r/a", Flags{Flags::renamed}, 3, FSEventAction::itemDeleted, "/r/z"};
    const FSEvent otherFlags{"/r/a", Flags{Flags::removed}, 3, FSEventAction::ignore, ""};
    EXPECT_EQ(a, sameButClassified);
    EXPECT_NE(a, otherFlags);
    // The second event is dropped as a duplicate, which needs an equal hash as well as equality;
    // the one with other flags stays, leaving two.
    const std::unordered_set<FSEvent, FSEventHash> set{a, sameButClassified, otherFlags};
    EXPECT_EQ(set.size(), 2U);
}
