#pragma once

// A fixture for tests of a D-Bus client against a fake service: the fake
// registers on a connection of its own to a private session bus (the CTest
// entry runs these tests under dbus-run-session). Elsewhere the tests skip,
// so that they never take a name from a desktop's real service.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QString>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvana::app::testing {

class PrivateSessionBusTest : public ::testing::Test {
protected:
    /// `connectionName`: the fake service's connection; `serviceName` and
    /// `objectPath`: what it registers, given up at the end.
    PrivateSessionBusTest(const char* connectionName, const char* serviceName, const char* objectPath)
        : connectionName_(connectionName)
        , serviceName_(serviceName)
        , objectPath_(objectPath)
    {
    }

    void SetUp() override
    {
        const char* privateBus = std::getenv("KORVANA_TEST_PRIVATE_SESSION_BUS");
        if (!privateBus || std::string(privateBus) != "1") {
            GTEST_SKIP() << "runs on a private session bus only (its CTest entry uses dbus-run-session)";
        }
        serverBus.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_));
        ASSERT_TRUE(serverBus->isConnected());
    }

    /// Gives up the service's name and object and its connection.
    void releaseServerBus()
    {
        if (serverBus) {
            serverBus->unregisterService(serviceName_);
            serverBus->unregisterObject(objectPath_);
            serverBus.reset();
            QDBusConnection::disconnectFromBus(connectionName_);
        }
    }

    void TearDown() override { releaseServerBus(); }

    std::optional<QDBusConnection> serverBus;

private:
    const QString connectionName_;
    const QString serviceName_;
    const QString objectPath_;
};

} // namespace korvana::app::testing
