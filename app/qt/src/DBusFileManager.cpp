/*
 * Asks the desktop's file manager over D-Bus to show the given file URLs, and returns whether it
 * replied without an error.
 */
#include <KorvanaAppQt/DBusFileManager.h>

#include <KorvanaAppCore/AppLog.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>

#include <utility>

namespace korvana::app {
DBusFileManager::DBusFileManager(std::string connectionName) : connectionName_(std::move(connectionName)) {}

bool DBusFileManager::showItems(const std::vector<std::string>& fileURLs) const
{
    // A name picks a connection already registered with Qt and opens none; an unknown name gives a
    // disconnected one, which the next check catches.
    auto connection = connectionName_.empty() ? QDBusConnection::sessionBus()
                                              : QDBusConnection(QString::fromStdString(connectionName_));
    if (!connection.isConnected()) {
        AppLog::channel(AppLogChannel::interface).info("No session bus: the file manager cannot be asked to show items");
        return false;
    }
    QStringList uris;
    for (const auto& url : fileURLs) {
        uris.push_back(QString::fromStdString(url));
    }
    auto call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, QStringLiteral("ShowItems"));
    call << uris << QString();
    // BlockWithGui keeps handling user interface events while waiting, so other code of the
    // program, even this method, can run before it returns. A timeout comes back as an error
    // message and gives false.
    const auto reply = connection.call(call, QDBus::BlockWithGui, callTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        AppLog::channel(AppLogChannel::interface).info("The file manager did not show the items: " + reply.errorName().toStdString() + " " +
                              reply.errorMessage().toStdString());
        return false;
    }
    return true;
}

} // namespace korvana::app
