#include <KorvanaBusiness/CancelableWrapper.h>

#include <KorvanaCommon/AnyCancelable.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace korvana::business {
namespace {

struct CountingCancelable final : common::Cancelable {
    std::atomic<int> cancels{0};
    void cancel() override { cancels.fetch_add(1); }
};

TEST(CancelableWrapper, CancelReachesTheCurrentAndEveryLaterHandle)
{
    CancelableWrapper wrapper;
    wrapper.cancel(); // without a handle: only the flag
    EXPECT_TRUE(wrapper.isCanceled());

    auto late = std::make_shared<CountingCancelable>();
    wrapper.setCancelable(late);
    EXPECT_EQ(late->cancels, 1);
    EXPECT_EQ(wrapper.cancelable(), nullptr) << "a handle set after cancel is not stored";

    CancelableWrapper running;
    auto first = std::make_shared<CountingCancelable>();
    auto second = std::make_shared<CountingCancelable>();
    running.setCancelable(first);
    running.setCancelable(second);
    running.cancel();
    running.cancel();
    EXPECT_EQ(first->cancels, 0) << "a replaced handle no longer belongs to the operation";
    EXPECT_EQ(second->cancels, 2);
}

TEST(CancelableWrapper, InnerCancelMayCallBackIntoTheWrapper)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    auto inner = std::make_shared<common::AnyCancelable>([wrapper] { wrapper->setCancelable(nullptr); });
    wrapper->setCancelable(inner);
    wrapper->cancel(); // would deadlock if the inner cancel ran under the wrapper's lock
    EXPECT_TRUE(inner->isCancelled());
}

// Whatever the interleaving of a cancel with the installs of an operation's
// steps, every handle installed is cancelled exactly when the cancel came
// before or while it was current: none of them escapes.
TEST(CancelableWrapper, ConcurrentInstallAndCancelNeverLoseTheCancel)
{
    for (int round = 0; round < 200; ++round) {
        CancelableWrapper wrapper;
        std::vector<std::shared_ptr<CountingCancelable>> handles;
        for (int i = 0; i < 20; ++i) {
            handles.push_back(std::make_shared<CountingCancelable>());
        }
        std::atomic<bool> go{false};
        std::thread installer([&] {
            while (!go) {
            }
            for (const auto& handle : handles) {
                wrapper.setCancelable(handle);
            }
        });
        std::thread canceller([&] {
            while (!go) {
            }
            wrapper.cancel();
        });
        go = true;
        installer.join();
        canceller.join();
        // The last handle was installed either before the cancel (the cancel
        // reached it) or after it (cancelled at once): it is cancelled.
        EXPECT_EQ(handles.back()->cancels, 1) << "round " << round;
        int cancelled = 0;
        for (const auto& handle : handles) {
            cancelled += handle->cancels;
        }
        // Only the current handle at the cancel, and those installed after it.
        const auto firstCancelled =
            std::find_if(handles.begin(), handles.end(), [](const auto& h) { return h->cancels > 0; });
        EXPECT_EQ(cancelled, handles.end() - firstCancelled) << "round " << round;
    }
}

} // namespace
} // namespace korvana::business
