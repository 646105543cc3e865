/*
 * Shows notifications through the desktop's D-Bus notification service and passes clicks on them
 * to the delegate. A request goes from add() to the main thread, waits there for its trigger if it
 * has one, and is sent by an asynchronous Notify call; the reply's id is stored with the request
 * in `delivered`, where later clicks, closings and removals find it. Deferred work holds the
 * shared State weakly, so once the center is gone it ends without calling its completion.
 * `delivered` has no lock and belongs to the main thread; only the delegate is guarded by a mutex.
 */
#include <KorvanaAppQt/DBusNotificationCenter.h>

#include "DBusNotificationSignals.h"

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/MainThread.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QMetaType>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace korvana::app {

namespace {

/// How long a call to the service may take before it counts as refused.
constexpr int callTimeoutMilliseconds = 10000;

QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// Must be created by make_shared: send() uses weak_from_this(), which is empty for an object no
// shared_ptr owns, and replies would then be dropped.
struct DBusNotificationCenter::State : std::enable_shared_from_this<State> {
    State(QDBusConnection bus, Options givenOptions)
        : connection(std::move(bus))
        , options(std::move(givenOptions))
    {
    }

    QDBusMessage methodCall(const char* member) const
    {
        return QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, member);
    }

    void send(NotificationRequest request, const AddCompletion& completion)
    {
        auto call = methodCall("Notify");
        // The order and exact types are those of the Notify method: uint 0 replaces no earlier
        // notification, the actions are pairs of key and label, and int -1 leaves the display time
        // to the service.
        call << toQString(options.applicationName) << uint{0} << QString() << toQString(request.title)
             << toQString(request.body) << QStringList{defaultActionKey, QString()} << QVariantMap() << int{-1};
        // The receiver is the watcher's parent, so calls still pending when State is destroyed
        // lose their watchers with it.
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMilliseconds), &receiver);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &receiver,
                         [weakSelf = weak_from_this(), request = std::move(request),
                          completion](QDBusPendingCallWatcher* finished) {
                             // Deleted later because this runs inside the watcher's own signal,
                             // and placed first so that the early return below frees it too.
                             finished->deleteLater();
                             const auto reply = finished->reply();
                             const auto self = weakSelf.lock();
                             if (!self) {
                                 return;
                             }
                             self->answered(reply, request, completion);
                         });
    }

    void answered(const QDBusMessage& reply, const NotificationRequest& request, const AddCompletion& completion)
    {
        // A refusal is either an error, which includes a timeout, or a reply that is not exactly
        // one uint. Without an id the notification could not be matched to a click or closed
        // later.
        std::optional<std::string> refusal;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            refusal = (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
        } else if (reply.arguments().size() != 1 || reply.arguments().front().metaType().id() != QMetaType::UInt) {
            refusal = "the notification service answered without a notification id";
        }
        if (refusal) {
            // Refused silently, as a desktop that does not allow the
            // program's notifications would; one line until it answers again.
            if (!refusalLogged) {
                refusalLogged = true;
                AppLog::channel(AppLogChannel::notifications).warning("Notification not shown: {}", *refusal);
            }
            if (completion) {
                completion(refusal);
            }
            return;
        }
        // Arms the warning again: three refusals, a success and another refusal log two lines.
        refusalLogged = false;
        delivered.emplace_back(reply.arguments().front().toUInt(), request);
        // Added first, then trimmed, so the list ends at its maximum with the oldest entry
        // dropped. A click on a dropped notification finds no request and is ignored.
        if (delivered.size() > maximumDeliveredCount) {
            delivered.pop_front();
        }
        if (completion) {
            completion(std::nullopt);
        }
    }

    void actionInvoked(uint id, const QString& actionKey)
    {
        if (actionKey != QLatin1String(defaultActionKey)) {
            return;
        }
        const auto found = std::ranges::find(delivered, id, &std::pair<uint, NotificationRequest>::first);
        // The id may belong to another program's notification or to an entry already dropped.
        if (found == delivered.end()) {
            return;
        }
        // Copied, because the delegate may remove notifications while it handles the response,
        // which would leave a reference into the list dangling.
        const NotificationRequest request = found->second;
        std::shared_ptr<UserNotificationCenterDelegate> target;
        {
            // The lock covers only taking a strong reference. The delegate is called after it is
            // released, so it can call setDelegate() without a deadlock.
            std::lock_guard lock(delegateMutex);
            target = delegate.lock();
        }
        if (target) {
            target->userNotificationCenterDidReceiveResponse(request, [] {});
        }
    }

    void closed(uint id)
    {
        std::erase_if(delivered, [id](const auto& entry) { return entry.first == id; });
    }

    void remove(const std::vector<std::string>& identifiers)
    {
        // The entry is erased as soon as the close call is sent, without waiting for an answer;
        // the closing signal that follows finds nothing to erase. Requests still waiting for their
        // trigger or their reply are not in this list and are unaffected.
        std::erase_if(delivered, [&](const auto& entry) {
            if (std::ranges::find(identifiers, entry.second.identifier) == identifiers.end()) {
                return false;
            }
            auto call = methodCall("CloseNotification");
            call << entry.first;
            connection.asyncCall(call, callTimeoutMilliseconds);
            return true;
        });
    }

    QDBusConnection connection;
    const Options options;
    DBusNotificationSignals receiver;
    std::deque<std::pair<uint, NotificationRequest>> delivered;
    // Weak, so that this list does not keep finished work alive; it exists to let the destructor
    // cancel what is still waiting.
    std::vector<std::weak_ptr<platform::DispatchWorkItem>> triggers;
    bool refusalLogged = false;
    // Mutable so that a const State can be locked too. It guards `delegate` only.
    mutable std::mutex delegateMutex;
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
};

DBusNotificationCenter::DBusNotificationCenter()
    : DBusNotificationCenter(Options{})
{
}

DBusNotificationCenter::DBusNotificationCenter(Options options)
{
    // The connection and the clock are settled before `options` is moved into State, after which
    // it must not be read.
    auto bus = options.connectionName.empty() ? QDBusConnection::sessionBus()
                                              : QDBusConnection(toQString(options.connectionName));
    if (!options.clock) {
        options.clock = platform::Clock::system();
    }
    state_ = std::make_shared<State>(std::move(bus), std::move(options));
    // A raw pointer is enough because the receiver is a member of State and cannot outlive it. A
    // shared_ptr captured here would make State own itself and never be freed.
    State* state = state_.get();
    state->receiver.onActionInvoked = [state](uint id, const QString& actionKey) { state->actionInvoked(id, actionKey); };
    state->receiver.onClosed = [state](uint id) { state->closed(id); };
    // SLOT() matches by text at run time, so the signature must be spelled as in the receiver; a
    // mismatch compiles but never connects.
    state->connection.connect(serviceName, objectPath, interfaceName, QStringLiteral("ActionInvoked"),
                              &state->receiver, SLOT(actionInvoked(uint, QString)));
    state->connection.connect(serviceName, objectPath, interfaceName, QStringLiteral("NotificationClosed"),
                              &state->receiver, SLOT(notificationClosed(uint, uint)));
}

DBusNotificationCenter::~DBusNotificationCenter()
{
    // Waiting requests are cancelled and both signals disconnected before state_ is released, so
    // nothing more is shown or reported for this center.
    for (const auto& weakTrigger : state_->triggers) {
        if (const auto trigger = weakTrigger.lock()) {
            trigger->cancel();
        }
    }
    state_->connection.disconnect(serviceName, objectPath, interfaceName, QStringLiteral("ActionInvoked"),
                                  &state_->receiver, SLOT(actionInvoked(uint, QString)));
    state_->connection.disconnect(serviceName, objectPath, interfaceName, QStringLiteral("NotificationClosed"),
                                  &state_->receiver, SLOT(notificationClosed(uint, uint)));
}

std::weak_ptr<UserNotificationCenterDelegate> DBusNotificationCenter::delegate() const
{
    // Returned by value under the lock, so the caller's copy is not affected by a later
    // setDelegate().
    std::lock_guard lock(state_->delegateMutex);
    return state_->delegate;
}

void DBusNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate)
{
    std::lock_guard lock(state_->delegateMutex);
    state_->delegate = std::move(delegate);
}

void DBusNotificationCenter::add(NotificationRequest request, AddCompletion completionHandler)
{
    // Runs on the main thread whichever thread calls. The weak pointer means that a request queued
    // here does not keep the center's state alive.
    platform::runOnMain([weakState = std::weak_ptr<State>(state_), request = std::move(request),
                         completion = std::move(completionHandler)]() mutable {
        const auto state = weakState.lock();
        if (!state) {
            return;
        }
        // A missing, zero or negative trigger sends at once; a trigger of five seconds goes on to
        // the scheduling below.
        if (!request.trigger || *request.trigger <= platform::Clock::Duration::zero()) {
            state->send(std::move(request), completion);
            return;
        }
        // A held-back request: shown once its trigger's time has passed.
        const auto delay = *request.trigger;
        auto trigger = platform::DispatchWorkItem::create([weakState, request, completion] {
            if (const auto later = weakState.lock()) {
                later->send(request, completion);
            }
        });
        // Expired entries are dropped at each new one, so the list grows with the requests still
        // waiting and not with all ever scheduled.
        std::erase_if(state->triggers, [](const auto& weakTrigger) { return weakTrigger.expired(); });
        state->triggers.push_back(trigger);
        // Moving the last strong reference into the clock leaves only the weak one in `triggers`,
        // so the item lives as long as its schedule needs it.
        state->options.clock->schedule(platform::DispatchQueue::main(), delay, std::move(trigger));
    });
}

void DBusNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers)
{
    platform::runOnMain([weakState = std::weak_ptr<State>(state_), identifiers] {
        if (const auto state = weakState.lock()) {
            state->remove(identifiers);
        }
    });
}

// Reads `delivered` directly, without a lock or a switch of threads, so call it on the main
// thread. The ids come oldest first, and a request whose reply is still pending is not among them.
std::vector<unsigned> DBusNotificationCenter::deliveredIds() const
{
    std::vector<unsigned> ids;
    for (const auto& entry : state_->delivered) {
        ids.push_back(entry.first);
    }
    return ids;
}

} // namespace korvana::app
