/*
 * Forwards the work given to a queue to its QueueImpl, with a flag that tells barriers from
 * ordinary blocks. Work items are wrapped in a block that performs them, and delayed work waits in
 * DelayedWork, which enqueues it on the same QueueImpl when due. The main queue and the global
 * ones are built on first use and never destroyed. For the main queue, a replaceable driver, or
 * the main run loop when none is set, is woken, and drainMainQueue() runs what waits.
 */
#include "KorvanaPlatform/DispatchQueue.h"

#include "DelayedWork.h"
#include "Fatal.h"
#include "QueueImpl.h"

#include <KorvanaPlatform/MainQueueDriver.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <array>
#include <mutex>
#include <utility>

namespace korvana::platform {
namespace {

using detail::QueueImpl;

// The global queues sit in an array indexed by the numeric value of the QoS, so the enumerators
// must run from 0 to 4.
constexpr std::size_t qosCount = 5;

const char* globalLabel(QualityOfService qos)
{
    switch (qos) {
    case QualityOfService::userInteractive:
        return "korvana.global.user-interactive";
    case QualityOfService::userInitiated:
        return "korvana.global.user-initiated";
    case QualityOfService::defaultQoS:
        return "korvana.global.default";
    case QualityOfService::utility:
        return "korvana.global.utility";
    case QualityOfService::background:
        return "korvana.global.background";
    }
    return "korvana.global.default";
}

struct DriverSlot {
    std::mutex mutex;
    std::shared_ptr<MainQueueDriver> driver; // null: the main run loop
};

DriverSlot& driverSlot()
{
    static auto* slot = new DriverSlot();
    return *slot;
}

} // namespace

MainQueueDriver::~MainQueueDriver() = default;

namespace detail {

const std::shared_ptr<QueueImpl>& mainQueueImpl() { return DispatchQueue::main()->impl(); }

void wakeMainQueueDriver()
{
    // The driver is copied under the lock and woken after it is released: the copy keeps it alive
    // if it is replaced meanwhile, and its wakeUp() may call setMainQueueDriver() without a
    // deadlock.
    std::shared_ptr<MainQueueDriver> driver;
    {
        auto& slot = driverSlot();
        std::lock_guard lock(slot.mutex);
        driver = slot.driver;
    }
    if (driver) {
        driver->wakeUp();
    } else {
        RunLoop::main().wakeUp();
    }
}

bool runLoopIsDriver()
{
    auto& slot = driverSlot();
    std::lock_guard lock(slot.mutex);
    // The main run loop drives the queue both when no driver is set and when it was itself
    // installed as the driver.
    return !slot.driver || slot.driver.get() == &RunLoop::main();
}

} // namespace detail

DispatchQueue::DispatchQueue(PrivateTag, std::shared_ptr<detail::QueueImpl> impl, std::shared_ptr<DispatchQueue> target)
    : impl_(std::move(impl)), target_(std::move(target))
{
}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label,
                                                     Attribute attr,
                                                     std::shared_ptr<DispatchQueue> target,
                                                     QualityOfService qos)
{
    // Without a target the queue runs on top of the global queue of its QoS; target_ then stays
    // null.
    auto targetImpl = target ? target->impl_ : global(qos)->impl_;
    auto impl = std::make_shared<QueueImpl>(std::move(label),
                                            attr == Attribute::serial ? QueueImpl::Kind::serial
                                                                      : QueueImpl::Kind::concurrent,
                                            std::move(targetImpl), qos);
    auto queue = std::make_shared<DispatchQueue>(PrivateTag{}, impl, std::move(target));
    // The link back is weak, because the queue already owns impl and a strong one would keep both
    // alive forever.
    impl->owner = queue;
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::main()
{
    // Leaked on purpose: blocks may be submitted to it during process exit.
    static auto* queue = [] {
        auto impl = std::make_shared<QueueImpl>("korvana.main-thread", QueueImpl::Kind::main, nullptr,
                                                QualityOfService::userInteractive);
        auto* created = new std::shared_ptr<DispatchQueue>(std::make_shared<DispatchQueue>(PrivateTag{}, impl, nullptr));
        impl->owner = *created;
        return created;
    }();
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QualityOfService qos)
{
    static auto* queues = [] {
        auto* created = new std::array<std::shared_ptr<DispatchQueue>, qosCount>();
        for (std::size_t index = 0; index < qosCount; ++index) {
            const auto level = static_cast<QualityOfService>(index);
            auto impl = std::make_shared<QueueImpl>(globalLabel(level), QueueImpl::Kind::root, nullptr, level);
            (*created)[index] = std::make_shared<DispatchQueue>(PrivateTag{}, impl, nullptr);
            impl->owner = (*created)[index];
        }
        return created;
    }();
    return (*queues)[static_cast<std::size_t>(qos)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::current()
{
    QueueImpl* impl = QueueImpl::currentImpl();
    // Null outside any queue, and also when the DispatchQueue object is gone while work on its
    // QueueImpl still runs.
    return impl != nullptr ? impl->owner.lock() : nullptr;
}

void DispatchQueue::setMainQueueDriver(std::shared_ptr<MainQueueDriver> driver)
{
    {
        auto& slot = driverSlot();
        std::lock_guard lock(slot.mutex);
        // A null driver hands the main queue back to the main run loop.
        slot.driver = std::move(driver);
    }
    // Blocks may already be waiting: let the new driver know.
    detail::wakeMainQueueDriver();
}

void DispatchQueue::drainMainQueue() { main()->impl_->drainMain(); }

const std::string& DispatchQueue::label() const { return impl_->label(); }

bool DispatchQueue::isSerial() const
{
    // The main queue counts as serial too, though it has a kind of its own.
    return impl_->kind() == QueueImpl::Kind::serial || impl_->kind() == QueueImpl::Kind::main;
}

QualityOfService DispatchQueue::qos() const { return impl_->qos(); }

void DispatchQueue::async(std::function<void()> block) { impl_->enqueue(std::move(block), false); }

void DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item)
{
    impl_->enqueue([item = std::move(item)] { item->perform(); }, false);
}

void DispatchQueue::asyncAfter(Clock::duration delay, std::function<void()> block)
{
    asyncAfter(Clock::now() + delay, std::move(block));
}

void DispatchQueue::asyncAfter(Clock::duration delay, std::shared_ptr<DispatchWorkItem> item)
{
    asyncAfter(Clock::now() + delay, std::move(item));
}

void DispatchQueue::asyncAfter(Clock::time_point deadline, std::function<void()> block)
{
    // The timer holds impl_ and not this object, so delayed work still runs after the last
    // reference to the DispatchQueue is dropped.
    detail::DelayedWork::schedule(deadline, impl_, std::move(block));
}

void DispatchQueue::asyncAfter(Clock::time_point deadline, std::shared_ptr<DispatchWorkItem> item)
{
    // Set before the item is filed, so the flag is in place by the time the timer thread can hand
    // the item over.
    item->waitsForLater_.store(true, std::memory_order_release);
    // The address is taken before the item moves into the block, since arguments are evaluated in
    // no fixed order and get() could otherwise see an empty pointer. It names the entry for
    // cancelOwnedBy(), and the block's own reference keeps the item alive, so the address stays
    // valid while the entry waits.
    const DispatchWorkItem* const owner = item.get();
    detail::DelayedWork::schedule(deadline, impl_, [item = std::move(item)] { item->perform(); }, owner);
}

void DispatchQueue::asyncBarrier(std::function<void()> block) { impl_->enqueue(std::move(block), true); }

void DispatchQueue::asyncBarrier(std::shared_ptr<DispatchWorkItem> item)
{
    impl_->enqueue([item = std::move(item)] { item->perform(); }, true);
}

void DispatchQueue::sync(const std::function<void()>& block) { impl_->runSync(block, false); }

void DispatchQueue::syncBarrier(const std::function<void()>& block) { impl_->runSync(block, true); }

void DispatchQueue::asyncOrRunInline(std::function<void()> block)
{
    // On the queue itself the block has finished when this returns, ahead of blocks still waiting
    // there; from elsewhere it is only submitted.
    if (isCurrent()) {
        block();
    } else {
        async(std::move(block));
    }
}

bool DispatchQueue::isCurrent() const { return impl_->isCurrent(); }

} // namespace korvana::platform
