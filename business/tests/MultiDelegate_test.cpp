/*
 * Exercises a list of subscribers that are told apart by identifier rather than by address. The
 * first two tests run on one thread and cover adding, removing and walks during which subscribers
 * change the list or walk it again; the last adds from several threads while another keeps
 * walking. The list hands each subscriber to a function, and the recorders write their tags to a
 * shared log from which the order of calls is read.
 */
#include <KorvanaBusiness/MultiDelegate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace korvana::business {
namespace {

struct Subscriber : Identifiable {
    explicit Subscriber(Identifier<UUID> id = {UUID::random()}) : id_(id) {}
    Identifier<UUID> identifier() const override { return id_; }
    virtual void notify() {}

private:
    Identifier<UUID> id_;
};

struct Recorder final : Subscriber {
    explicit Recorder(std::vector<int>& log, int tag, std::function<void()> action = {})
        : log_(log), tag_(tag), action_(std::move(action))
    {
    }
    // The tag is logged before the action runs, so the entries of a nested walk follow the entry
    // of the subscriber that started it.
    void notify() override
    {
        log_.push_back(tag_);
        if (action_) {
            action_();
        }
    }

private:
    std::vector<int>& log_;
    int tag_;
    std::function<void()> action_;
};

TEST(MultiDelegate, SubscribersAreToldApartByIdentifier)
{
    MultiDelegate<Subscriber> list;
    EXPECT_TRUE(list.isEmpty());
    const Identifier<UUID> shared{UUID::random()};
    auto first = std::make_shared<Subscriber>(shared);
    ASSERT_TRUE(list.add(first));
    // Another object with the same identifier is the same subscriber.
    auto twin = std::make_shared<Subscriber>(shared);
    EXPECT_EQ(list.add(twin).error(), MultiDelegateError::alreadyAdded());
    EXPECT_EQ(list.count(), 1U);
    // The refused add must leave the first object in place, not swap in its twin.
    EXPECT_EQ(list.snapshot().front(), first);

    Subscriber stranger;
    EXPECT_EQ(list.remove(stranger).error(), MultiDelegateError::notFound());
    EXPECT_EQ(list.count(), 1U);

    EXPECT_TRUE(list.remove(*twin)) << "removed through any value with the identifier";
    EXPECT_TRUE(list.isEmpty());
}

TEST(MultiDelegate, EveryWalkSeesEverySubscriberOnceWhateverTheyDoMeanwhile)
{
    MultiDelegate<Subscriber> list;
    std::vector<int> log;
    std::shared_ptr<Subscriber> self;
    // The first subscriber removes itself during the walk; the second starts
    // a nested walk over the same list; the third follows.
    self = std::make_shared<Recorder>(log, 1, [&] { ASSERT_TRUE(list.remove(*self)); });
    bool nested = false;
    auto starter = std::make_shared<Recorder>(log, 2, [&] {
        if (!nested) {
            // Set before the inner walk, since that walk reaches this subscriber again and would
            // otherwise recurse without end.
            nested = true;
            list.forEach([](Subscriber& s) { s.notify(); });
        }
    });
    auto last = std::make_shared<Recorder>(log, 3);
    ASSERT_TRUE(list.add(self));
    ASSERT_TRUE(list.add(starter));
    ASSERT_TRUE(list.add(last));

    list.forEach([](Subscriber& s) { s.notify(); });
    // Outer walk: 1, 2 (nested walk without 1: 2, 3), then 3 — nobody skipped.
    EXPECT_EQ(log, (std::vector<int>{1, 2, 2, 3, 3}));
    EXPECT_EQ(list.count(), 2U);

    log.clear();
    list.forEach([](Subscriber& s) { s.notify(); });
    EXPECT_EQ(log, (std::vector<int>{2, 3})) << "a second walk starts at the first subscriber again";
}

TEST(MultiDelegate, ConcurrentAddsAndWalksLoseNothing)
{
    MultiDelegate<Subscriber> list;
    constexpr int threads = 4;
    constexpr int perThread = 200;
    // Every thread spins on this flag, so adding and walking start close together instead of one
    // after the other.
    std::atomic<bool> go{false};
    std::atomic<bool> adding{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!go) {
            }
            for (int i = 0; i < perThread; ++i) {
                ASSERT_TRUE(list.add(std::make_shared<Subscriber>()));
            }
        });
    }
    std::thread walker([&] {
        while (!go) {
        }
        while (adding) {
            std::size_t seen = 0;
            list.forEach([&](Subscriber&) { ++seen; });
            // A walk may catch any stage of the adding, so only the upper bound of 4 * 200 = 800
            // is certain here.
            EXPECT_LE(seen, static_cast<std::size_t>(threads * perThread));
        }
    });
    go = true;
    for (auto& worker : workers) {
        worker.join();
    }
    // Cleared only after the adding threads have been joined, so the walker keeps going for as
    // long as they add.
    adding = false;
    walker.join();
    EXPECT_EQ(list.count(), static_cast<std::size_t>(threads * perThread));
}

} // namespace
} // namespace korvana::business
