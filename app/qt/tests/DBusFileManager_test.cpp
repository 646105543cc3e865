// The file manager's ShowItems call against a fake file manager on a private
// session bus (the CTest entry runs these tests under dbus-run-session;
// elsewhere they skip, so that they never reach a desktop's file manager).

#include <KorvanaAppQt/DBusFileManager.h>

#include "PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <string>
#include <vector>

namespace korvana::app {
namespace {

/// A file manager that records the items it is asked to show, or answers
/// with an error when told so.
class FakeFileManagerService final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String(DBusFileManager::interfaceName)) {
            return false;
        }
        const auto arguments = message.arguments();
        if (message.member() != QLatin1String("ShowItems") || arguments.size() != 2) {
            return false;
        }
        shown.push_back(qdbus_cast<QStringList>(arguments[0]));
        startupIds.push_back(arguments[1].toString());
        connection.send(answerError ? message.createErrorReply(QStringLiteral("org.example.Failed"), "no")
                                    : message.createReply());
        return true;
    }

    std::vector<QStringList> shown;
    std::vector<QString> startupIds;
    bool answerError = false;
};

class DBusFileManagerTest : public testing::PrivateSessionBusTest {
protected:
    DBusFileManagerTest()
        : PrivateSessionBusTest("korvana-fake-file-manager", DBusFileManager::serviceName, DBusFileManager::objectPath)
    {
    }

    FakeFileManagerService service;
};

// The items reach the file manager as file URLs with an empty start-up id;
// an error answer and a missing file manager both give false.
TEST_F(DBusFileManagerTest, ShowItemsReachesTheFileManagerAndItsAbsenceOrErrorIsFalse)
{
    const DBusFileManager fileManager;
    EXPECT_FALSE(fileManager.showItems({"file:///home/a/ORVEX%20Korvana/"})) << "no file manager yet";

    ASSERT_TRUE(serverBus->registerVirtualObject(DBusFileManager::objectPath, &service));
    ASSERT_TRUE(serverBus->registerService(DBusFileManager::serviceName));
    EXPECT_TRUE(fileManager.showItems({"file:///home/a/ORVEX%20Korvana/", "file:///home/a/b.zip"}));
    ASSERT_EQ(service.shown.size(), 1U);
    EXPECT_EQ(service.shown[0], (QStringList{"file:///home/a/ORVEX%20Korvana/", "file:///home/a/b.zip"}));
    EXPECT_EQ(service.startupIds[0], QString());

    service.answerError = true;
    EXPECT_FALSE(fileManager.showItems({"file:///home/a/b.zip"}));
    EXPECT_EQ(service.shown.size(), 2U);
}

} // namespace
} // namespace korvana::app
