/*
 * Answers the notification calls of the code under test over D-Bus and keeps what it was sent, so
 * a test can compare it afterwards. Calls come in through handleMessage, which records the
 * arguments and replies on the connection the call came from; click() goes the other way and sends
 * a signal on the connection given at construction. The object has to be registered on that
 * connection before calls reach it, and its replies and signals arrive once the receiver's event
 * loop runs.
 */
#pragma once

// A desktop notification service for the tests, served on a session bus
// connection the test makes (a private bus: dbus-run-session).

#include <KorvanaAppQt/DBusNotificationCenter.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace korvana::app::testing {

/// A notification service that records its calls, answers `Notify` with
/// increasing ids (or, told so, with a text), answers `CloseNotification`
/// with the closing signal and sends clicks on request.
class FakeNotificationService final : public QDBusVirtualObject {
public:
    struct Notify {
        QString appName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        int timeout = 0;
    };

    explicit FakeNotificationService(QDBusConnection connection)
        : connection_(std::move(connection))
    {
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Returning false leaves the message unhandled, and Qt then answers the caller with an
        // error.
        if (message.interface() != QLatin1String(DBusNotificationCenter::interfaceName)) {
            return false;
        }
        const auto arguments = message.arguments();
        if (message.member() == QLatin1String("Notify") && arguments.size() == 8) {
            // Argument 6, the hints, is skipped, which is why the timeout is read from index 7.
            notifies.push_back({arguments[0].toString(), arguments[1].toUInt(), arguments[2].toString(),
                                arguments[3].toString(), arguments[4].toString(),
                                qdbus_cast<QStringList>(arguments[5]), arguments[7].toInt()});
            // A garbled answer does not use up an id, so the next proper one still gets the number
            // that was due.
            connection.send(answerGarbage ? message.createReply(QStringLiteral("not an id"))
                                          : message.createReply(QVariant::fromValue(nextId++)));
            return true;
        }
        if (message.member() == QLatin1String("CloseNotification") && arguments.size() == 1) {
            const uint id = arguments[0].toUInt();
            closed.push_back(id);
            // The reply goes out before the signal, so the caller sees its call finished first.
            // Ids are not checked against those given out.
            connection.send(message.createReply());
            auto signal = QDBusMessage::createSignal(DBusNotificationCenter::objectPath,
                                                     DBusNotificationCenter::interfaceName,
                                                     QStringLiteral("NotificationClosed"));
            // Both values have to be unsigned, as the signal's signature asks for; 3 is the
            // protocol's reason for a notification closed by a call.
            signal << id << uint{3};
            connection.send(signal);
            return true;
        }
        return false;
    }

    void click(uint id)
    {
        auto signal = QDBusMessage::createSignal(DBusNotificationCenter::objectPath,
                                                 DBusNotificationCenter::interfaceName, QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        connection_.send(signal);
    }

    std::vector<Notify> notifies;
    std::vector<uint> closed;
    bool answerGarbage = false;

private:
    QDBusConnection connection_;
    // The first notification gets 41 and the second 42, numbers the tests rely on.
    uint nextId = 41;
};

} // namespace korvana::app::testing
