// The select-all check box's rule, and its one reading of a setting.

#include <KorvanaAppCore/SelectiveSyncStatistics.h>
#include <KorvanaAppCore/SettingsController.h>

#include "support/SettingsOnFile.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace korvana::app {
namespace {

// Each row passes its counts and root state to selectionState, with a callback standing in for the
// setting, so both the answer and the number of times the setting is asked for can be checked.
TEST(SelectiveSyncStatistics, SelectionStateReadsTheSettingOnlyWhenEverythingIsZero)
{
    struct Case {
        // In every row unfiltered is total plus one, so it is 1 even where the other four counts
        // are zero. The zero check at the end of the loop therefore leaves it out.
        SelectiveSyncStatistics statistics; // on, off, mixed, total, unfiltered
        std::int16_t rootState;
        std::int64_t rootChildCount;
        bool isAlreadyLaunched;
        int expected;
    };
    // With root state 1, one node on out of one gives 5 when the root has one child but 4 when it
    // has three, while four on out of four give 3 with one child or nine. Three off out of three
    // give 2 under root state 1, and 1 under 0 or -1.
    const Case cases[] = {
        {{0, 0, 0, 0, 1}, 1, 0, false, 0},
        {{0, 0, 0, 0, 1}, 1, 0, true, 2},
        {{0, 0, 0, 0, 1}, 0, 0, true, 1},
        {{1, 0, 0, 1, 2}, 1, 1, false, 5},
        {{1, 0, 0, 1, 2}, 1, 3, false, 4},
        {{4, 0, 0, 4, 5}, 1, 1, false, 3},
        {{4, 0, 0, 4, 5}, 1, 9, false, 3},
        {{0, 3, 0, 3, 4}, 1, 3, false, 2},
        {{0, 3, 0, 3, 4}, 0, 3, false, 1},
        {{0, 3, 0, 3, 4}, -1, 3, false, 1},
        {{0, 0, 1, 1, 2}, 1, 1, true, 4},
        {{2, 1, 1, 4, 5}, 1, 1, true, 4},
        {{3, 0, 0, 4, 5}, 1, 1, false, 5},  // one node of unknown state
        {{0, 2, 0, 3, 4}, 1, 1, false, 4},
    };
    for (const auto& c : cases) {
        const auto& s = c.statistics;
        SCOPED_TRACE(::testing::Message() << "on " << s.on << " off " << s.off << " mixed " << s.mixed << " total "
                                          << s.total << " root " << c.rootState << " children " << c.rootChildCount);
        int reads = 0;
        const int state = s.selectionState(c.rootState, c.rootChildCount, [&] {
            ++reads;
            return c.isAlreadyLaunched;
        });
        EXPECT_EQ(state, c.expected);
        // One read is expected for the three rows of zeros and none for the others, so fetching
        // the flag up front, even without using it, would fail here.
        EXPECT_EQ(reads, s.on == 0 && s.off == 0 && s.mixed == 0 && s.total == 0 ? 1 : 0);
    }
}

TEST(SelectiveSyncStatistics, TheSettingComesFromTheSettingsStore)
{
    platform::testing::TemporaryFolder folder;
    const auto store = testing::settingsOnFile(folder.path() / "suite.json");
    SettingsController::install(store);
    const SelectiveSyncStatistics nothingStored{0, 0, 0, 0, 1};
    // With no callback passed, the flag comes from the installed store. The counts and root state
    // repeat the table's first two rows, so the answer goes from 0 to 2 once the flag is stored.
    EXPECT_EQ(nothingStored.selectionState(1, 0), 0);
    store->setIsAlreadyLaunched(true);
    EXPECT_EQ(nothingStored.selectionState(1, 0), 2);
    // The EXPECTs above do not return early, so the store is taken out again even after a failure
    // and does not stay installed for later tests.
    SettingsController::install(nullptr);
}

} // namespace
} // namespace korvana::app
