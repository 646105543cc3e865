#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace korvana::app {

/// Receives the notification service's signals for the D-Bus centre (the
/// bus delivers signals to named slots only). Main thread.
class DBusNotificationSignals final : public QObject {
    Q_OBJECT

public:
    std::function<void(uint id, const QString& actionKey)> onActionInvoked;
    std::function<void(uint id)> onClosed;

public Q_SLOTS:
    void actionInvoked(uint id, const QString& actionKey)
    {
        if (onActionInvoked) {
            onActionInvoked(id, actionKey);
        }
    }
    void notificationClosed(uint id, uint /*reason*/)
    {
        if (onClosed) {
            onClosed(id);
        }
    }
};

} // namespace korvana::app
