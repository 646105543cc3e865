/*
 * Drives a coalescing notification controller against a recording center and checks what it posts,
 * holds back and remembers. The fixture puts the controller on a manual clock, so time passes only
 * through a helper that also runs the timer's work from the main queue. The table test replays
 * scripts of deliveries and waits, each on a new controller and center, and compares the state
 * left at the end. The other tests cover request contents, direct delivery, the timer's lifetime
 * and the routing of clicks.
 */
#include <KorvanaAppCore/UserNotificationController.h>

#include "support/RecordingNotificationCenter.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;
using Category = NotificationCategory;
using Id = NotificationIdentifier;

/// A coalescing controller with its dispatch tick on a manual clock; a
/// notification's title and body are the identifier's case name.
class CoalescingNotifications : public ::testing::Test {
protected:
    // Held notifications go out only on a tick, and making a controller does not start the timer.
    void SetUp() override { controller->scheduleDispatchTimer(); }

    void deliver(Id identifier)
    {
        const std::string name(rawValue(identifier));
        controller->deliverCoalescedNotification(name, name, identifier);
    }

    /// Moves the clock one second at a time, running the ticks that come due.
    void wait(std::chrono::seconds duration)
    {
        // Draining after each second lets a tick due at 2 s run with the clock at 2 s; after a
        // single jump of 12 s its handler would see 12 s. A zero duration does nothing.
        for (auto passed = 0s; passed < duration; passed += 1s) {
            clock->advance(1s);
            platform::DispatchQueue::drainMainQueue();
        }
    }

    // Declared before the controller, whose initializer reads this and the center; members are
    // initialized in declaration order.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<testing::RecordingNotificationCenter> center =
        std::make_shared<testing::RecordingNotificationCenter>();
    std::shared_ptr<UserNotificationController> controller = UserNotificationController::make(center, clock);
};

// One action of a script: the delivery, if there is one, comes first and the wait follows.
struct Step {
    std::optional<Id> deliver;
    std::chrono::seconds wait{0};
};

// A script, the titles posted by its end in order, and the state then left; an empty optional
// expects no remembered category or nothing held.
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> posted;
    std::optional<Category> lastPresented;
    std::optional<Id> held;
};

Step send(Id identifier)
{
    return Step{identifier, 0s};
}

Step after(std::chrono::seconds duration)
{
    return Step{std::nullopt, duration};
}

TEST_F(CoalescingNotifications, SequencesOfStatusesShowWhatTheCoalescingAllows)
{
    // Ticks come 2, 4, 6 s and so on after a case starts. An end held at 0 s is due at 5 s, so a
    // wait of 5 s has seen only the tick at 4 s and leaves it held, while the tick at 6 s posts
    // it. A replacement sent at 4 s is due at 9 s: still held at 8 s, posted at 10 s.
    const std::vector<SequenceCase> cases{
        {"an end first shows nothing",
         {send(Id::synced), send(Id::offline), send(Id::error), after(12s)},
         {},
         std::nullopt,
         std::nullopt},
        {"a begin is shown at once and its repeat dropped",
         {send(Id::syncing), send(Id::syncing), after(12s)},
         {"syncing"},
         Category::begin,
         std::nullopt},
        {"an end after a begin is held 5 s and then posted, after which a begin shows at once",
         {send(Id::syncing), send(Id::synced), after(5s)},
         {"syncing"},
         Category::begin,
         Id::synced},
        {"the held end goes on the first tick after 5 s and clears the remembered category",
         {send(Id::syncing), send(Id::synced), after(6s), send(Id::syncing)},
         {"syncing", "synced", "syncing"},
         Category::begin,
         std::nullopt},
        {"a begin while an end is held cancels both",
         {send(Id::syncing), send(Id::synced), after(2s), send(Id::syncing), after(12s)},
         {"syncing"},
         Category::begin,
         std::nullopt},
        {"an end of the same category replaces the held one and the wait starts again",
         {send(Id::syncing), send(Id::synced), after(4s), send(Id::error), after(4s)},
         {"syncing"},
         Category::begin,
         Id::error},
        {"only the replacing end is posted",
         {send(Id::syncing), send(Id::synced), after(4s), send(Id::error), after(6s)},
         {"syncing", "error"},
         std::nullopt,
         std::nullopt},
        {"a begin after an immediate is held and posted without changing the remembered category",
         {send(Id::criticalError), send(Id::syncing), after(6s), send(Id::criticalError), after(12s)},
         {"criticalError", "syncing"},
         Category::immediate,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before the controller that is made with it, so titles from earlier cases do not
        // count. The clock runs on between cases, but the new timer starts its two seconds afresh.
        center = std::make_shared<testing::RecordingNotificationCenter>();
        controller = UserNotificationController::make(center, clock);
        controller->scheduleDispatchTimer();
        for (const auto& step : c.steps) {
            if (step.deliver) {
                deliver(*step.deliver);
            }
            wait(step.wait);
        }
        EXPECT_EQ(center->postedTitles(), c.posted);
        EXPECT_EQ(controller->lastPresentedNotificationCategory(), c.lastPresented);
        const auto& held = controller->scheduledNotification();
        EXPECT_EQ(held ? std::optional<Id>(held->identifier) : std::nullopt, c.held);
    }
}

TEST_F(CoalescingNotifications, DirectRequestsHaveNoTriggerAndHeldOnesCarryTheirFiveSeconds)
{
    deliver(Id::syncing);
    deliver(Id::synced);
    // Delivering does not move the clock, so this is still the time at which the end was held.
    const auto heldAt = clock->now();
    ASSERT_TRUE(controller->scheduledNotification().has_value());
    EXPECT_EQ(controller->scheduledNotification()->deliveryDate, heldAt + 5s);

    wait(6s);
    const auto posted = center->posted();
    ASSERT_EQ(posted.size(), 2U);
    EXPECT_EQ(posted[0].trigger, std::nullopt);
    // The held request keeps its five seconds as a trigger although it is posted on the tick at 6
    // s.
    EXPECT_EQ(posted[1].trigger, std::optional<std::chrono::steady_clock::duration>(5s));
    EXPECT_EQ(posted[1].body, "synced");
    EXPECT_NE(posted[0].identifier, posted[1].identifier);
    EXPECT_EQ(posted[0].identifier.size(), 36U);
}

TEST_F(CoalescingNotifications, DirectDeliveryLeavesTheCoalescingStateAlone)
{
    controller->deliverNotification("Team folder", "Access granted");
    EXPECT_EQ(center->postedTitles(), std::vector<std::string>{"Team folder"});
    EXPECT_EQ(controller->lastPresentedNotificationCategory(), std::nullopt);

    deliver(Id::syncing);
    deliver(Id::synced);
    // A coalesced begin at this point would cancel the held end; a direct notification leaves it
    // and the category as they were.
    controller->deliverNotification("Moved back", "Read-only");
    EXPECT_EQ(controller->lastPresentedNotificationCategory(), Category::begin);
    ASSERT_TRUE(controller->scheduledNotification().has_value());
    EXPECT_EQ(controller->scheduledNotification()->identifier, Id::synced);
}

TEST_F(CoalescingNotifications, TheTickRunsEveryTwoSecondsOnlyWhileTheControllerLives)
{
    deliver(Id::syncing);
    deliver(Id::synced);
    // Due at 5 s; the ticks come at 2, 4 and 6 s.
    wait(5s);
    EXPECT_EQ(center->posted().size(), 1U);
    wait(1s);
    EXPECT_EQ(center->posted().size(), 2U);

    // Posting the held end cleared the category, so this begin goes out at once as the third
    // request. The end after it is held and lost with the controller, which keeps the count at 3.
    deliver(Id::syncing);
    deliver(Id::offline);
    controller.reset();
    wait(12s);
    EXPECT_EQ(center->posted().size(), 3U);
    // Nothing else, the timer included, keeps the controller alive once the test drops its
    // reference.
    EXPECT_TRUE(center->delegate().expired());
}

class RecordingClicks final : public UserNotificationControllerDelegate {
public:
    void userDidClickNotification(const std::string& title) override { titles.push_back(title); }
    std::vector<std::string> titles;
};

TEST_F(CoalescingNotifications, AClickRemovesThatNotificationAndPassesItsTitle)
{
    auto clicks = std::make_shared<RecordingClicks>();
    // The controller does not keep the delegate alive: resetting the test's own reference further
    // down leaves it without one.
    controller->setDelegate(clicks);
    controller->deliverNotification("Upgrade", "More storage");
    controller->deliverNotification("Other", "Body");
    const auto posted = center->posted();
    ASSERT_EQ(posted.size(), 2U);

    EXPECT_EQ(center->click(posted[0]), 1);
    EXPECT_EQ(center->removed(), std::vector<std::string>{posted[0].identifier});
    EXPECT_EQ(clicks->titles, std::vector<std::string>{"Upgrade"});

    // Without a delegate the notification is still removed and the handler called.
    clicks.reset();
    EXPECT_EQ(center->click(posted[1]), 1);
    EXPECT_EQ(center->removed(), (std::vector<std::string>{posted[0].identifier, posted[1].identifier}));
}

TEST(UserNotificationControllerCentre, TheControllerMadeLastReceivesClicksAndKeepsThemWhenAnEarlierOneEnds)
{
    auto center = std::make_shared<testing::RecordingNotificationCenter>();
    auto clock = std::make_shared<platform::ManualClock>();
    auto backups = UserNotificationController::make(center, clock);
    auto sync = UserNotificationController::make(center, clock);
    auto clicks = std::make_shared<RecordingClicks>();
    sync->setDelegate(clicks);

    // The earlier controller ends after the later one has taken over the clicks, and must not
    // detach its successor.
    backups.reset();
    sync->deliverNotification("Title", "Body");
    EXPECT_EQ(center->click(center->posted().at(0)), 1);
    EXPECT_EQ(clicks->titles, std::vector<std::string>{"Title"});
    EXPECT_FALSE(sync->isDispatchTimerScheduled());
}

} // namespace
} // namespace korvana::app
