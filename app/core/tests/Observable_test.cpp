/*
 * Pins down when an observer of a value is called and how long it stays registered. Calling
 * observe hands back a token that owns the registration, and set notifies the registered observers
 * only when the value really changes. The tests collect the calls in a vector and compare it at
 * the end, so order and omissions count as much as content. They also cover tokens that outlive
 * the observable and observers that change the list during a notification.
 */
#include <KorvanaAppCore/Observable.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

TEST(Observable, NotifiesOnlyChangesMadeAfterRegisteringAndNotTheInitialValue)
{
    Observable<int> value(1);
    std::vector<int> seen;
    const ObservationToken token = value.observe([&](const int& v) { seen.push_back(v); });
    EXPECT_TRUE(seen.empty());
    value.set(1);
    value.set(2);
    value.set(2);
    value.set(3);
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
    EXPECT_EQ(value.get(), 3);
}

TEST(Observable, ATokenRemovesItsObserverWhenDestroyedResetOrOutlivingTheObservable)
{
    std::vector<std::string> seen;
    // Declared outside the block so that it is destroyed after the observable it was registered
    // with.
    ObservationToken outliving;
    {
        Observable<std::optional<std::string>> value;
        {
            const ObservationToken scoped = value.observe([&](const auto& v) { seen.push_back("scoped:" + v.value_or("-")); });
            value.set("a");
        }
        ObservationToken moved = value.observe([&](const auto& v) { seen.push_back("moved:" + v.value_or("-")); });
        outliving = std::move(moved);
        EXPECT_FALSE(moved.isActive()); // NOLINT(bugprone-use-after-move)
        // Going from "a" to no value counts as a change, recorded as "moved:-". The scoped
        // observer is already gone, so one observer is left, and moving its token did not end the
        // registration.
        value.set(std::nullopt);
        EXPECT_EQ(value.observerCount(), 1U);
        outliving.reset();
        EXPECT_EQ(value.observerCount(), 0U);
        value.set("b");
        // Leaves a live registration behind when the block ends and the observable is destroyed.
        outliving = value.observe([](const auto&) {});
    }
    outliving.reset(); // the observable is gone: nothing to remove, no crash
    EXPECT_EQ(seen, (std::vector<std::string>{"scoped:a", "moved:-"}));
}

TEST(Observable, ObserversMayRemoveOthersAndAddNewOnesWhileBeingNotified)
{
    Observable<int> value(0);
    std::vector<std::string> seen;
    ObservationToken second;
    ObservationToken added;
    const ObservationToken first = value.observe([&](const int& v) {
        seen.push_back("first " + std::to_string(v) + " get " + std::to_string(value.get()));
        // Removes an observer whose turn in this same round has not come yet; "second 1" must
        // therefore never appear.
        second.reset();
        if (!added.isActive()) {
            // Registered while 1 is being delivered, the new observer must wait for the next
            // change: it sees 2 but not 1.
            added = value.observe([&](const int& w) { seen.push_back("added " + std::to_string(w)); });
        }
    });
    second = value.observe([&](const int& v) { seen.push_back("second " + std::to_string(v)); });
    value.set(1);
    value.set(2);
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1 get 1", "first 2 get 2", "added 2"}));
}

} // namespace
} // namespace korvana::app
