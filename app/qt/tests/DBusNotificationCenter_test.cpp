// The notification centre over the desktop's notification service, against a
// fake service on a private session bus (the CTest entry runs these tests
// under dbus-run-session; elsewhere they skip, so that they never take the
// name from a desktop's real service).

#include <KorvanaAppQt/DBusNotificationCenter.h>

#include <KorvanaAppCore/UserNotificationController.h>

#include "FakeNotificationService.h"
#include "PrivateSessionBus.h"
#include "QtTestSupport.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/Logger.h>

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationService;

// Stands at the far end of the click's path: the controller reports the title of the clicked
// notification here.
class RecordingClicks final : public UserNotificationControllerDelegate {
public:
    void userDidClickNotification(const std::string& title) override { titles.push_back(title); }
    std::vector<std::string> titles;
};

class DBusNotificationCenterTest : public testing::PrivateSessionBusTest {
protected:
    DBusNotificationCenterTest()
        : PrivateSessionBusTest("korvana-fake-notification-service", DBusNotificationCenter::serviceName,
                                DBusNotificationCenter::objectPath)
    {
    }

    void SetUp() override
    {
        PrivateSessionBusTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone. Without
        // this check the code would go on and use serverBus when there may be none.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The service is built here but not yet reachable; a test decides with startService() when
        // it appears on the bus, so it can also run without one.
        service = std::make_unique<FakeNotificationService>(*serverBus);
    }

    void TearDown() override
    {
        // The order matters. The users of the service go first, then the bus connection it was
        // registered on, and the service object last, so that no message can be dispatched to an
        // object already destroyed.
        controller.reset();
        center.reset();
        releaseServerBus();
        service.reset();
    }

    void startService()
    {
        // The object is registered before the name is taken, so whoever finds the name on the bus
        // also finds an object that answers.
        ASSERT_TRUE(serverBus->registerVirtualObject(DBusNotificationCenter::objectPath, service.get()));
        ASSERT_TRUE(serverBus->registerService(DBusNotificationCenter::serviceName));
    }

    void makeCenter()
    {
        // The centre and the controller share one manual clock, so time moves just when a test
        // advances it.
        center = std::make_shared<DBusNotificationCenter>(DBusNotificationCenter::Options{{}, "Korvana", clock});
        controller = UserNotificationController::make(center, clock);
        controller->setDelegate(clicks);
    }

    std::unique_ptr<FakeNotificationService> service;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<DBusNotificationCenter> center;
    std::shared_ptr<UserNotificationController> controller;
    std::shared_ptr<RecordingClicks> clicks = std::make_shared<RecordingClicks>();
};

TEST_F(DBusNotificationCenterTest, NotifyCarriesTheRequestAndAClickDeliversItsTitleAndClosesThatId)
{
    startService();
    makeCenter();
    controller->deliverNotification("Upgrade", "More storage");
    controller->deliverNotification("Team folder", "Access granted");
    // The ids arrive in the service's replies, which are handled in the event loop; until both are
    // in, deliveredIds() is not complete.
    ASSERT_TRUE(qttest::runLoopUntil([&] { return center->deliveredIds().size() == 2; }));

    ASSERT_EQ(service->notifies.size(), 2U);
    const auto& first = service->notifies[0];
    EXPECT_EQ(first.appName, QStringLiteral("Korvana"));
    // Zero asks for a new notification instead of replacing an existing one; the timeout of -1
    // further down leaves the duration to the service.
    EXPECT_EQ(first.replacesId, 0U);
    EXPECT_EQ(first.icon, QString());
    EXPECT_EQ(first.summary, QStringLiteral("Upgrade"));
    EXPECT_EQ(first.body, QStringLiteral("More storage"));
    // Actions travel as pairs of key and label, so the single action "default" with an empty label
    // makes a list of two strings.
    EXPECT_EQ(first.actions, (QStringList{QStringLiteral("default"), QString()}));
    EXPECT_EQ(first.timeout, -1);
    EXPECT_EQ(center->deliveredIds(), (std::vector<unsigned>{41, 42}));

    service->click(41);
    // Waits for the close call, which comes back to the service after the click has gone through
    // the centre. Id 41 belongs to "Upgrade", the first one sent, and leaves 42 as the one still
    // delivered.
    ASSERT_TRUE(qttest::runLoopUntil([&] { return !service->closed.empty(); }));
    EXPECT_EQ(clicks->titles, std::vector<std::string>{"Upgrade"});
    EXPECT_EQ(service->closed, std::vector<uint>{41});
    EXPECT_EQ(center->deliveredIds(), std::vector<unsigned>{42});

    // A click on an id the centre does not know, or another action, is no click.
    service->click(7);
    auto other = QDBusMessage::createSignal(DBusNotificationCenter::objectPath, DBusNotificationCenter::interfaceName,
                                            QStringLiteral("ActionInvoked"));
    other << uint{42} << QStringLiteral("open");
    serverBus->send(other);
    // Works as a fence: messages from one connection arrive in order, so the reply to this
    // notification comes after the two signals sent before it. Once 42 and the new id are both
    // listed, the signals have been handled and the click count can be trusted.
    controller->deliverNotification("Third", "Body");
    ASSERT_TRUE(qttest::runLoopUntil([&] { return center->deliveredIds().size() == 2; }));
    EXPECT_EQ(clicks->titles.size(), 1U);
}

TEST_F(DBusNotificationCenterTest, AHeldNotificationIsSentOnceItsTriggerHasPassed)
{
    startService();
    makeCenter();
    // The outer optional tells whether the callback has run, the inner one whether it was given an
    // error, so success is a set outer value holding an empty inner one.
    std::optional<std::optional<std::string>> outcome;
    center->add(NotificationRequest{"ID-1", "Synced", "All files are up to date", 5s},
                [&](std::optional<std::string> error) { outcome = std::move(error); });
    EXPECT_EQ(clock->pendingCount(), 1U);
    // The trigger is 5 s: after 4 s the timer is still pending, and the further second reaches it
    // exactly.
    clock->advance(4s);
    EXPECT_EQ(clock->pendingCount(), 1U);
    clock->advance(1s);
    ASSERT_TRUE(qttest::runLoopUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, std::nullopt);
    ASSERT_EQ(service->notifies.size(), 1U);
    EXPECT_EQ(service->notifies[0].summary, QStringLiteral("Synced"));
}

TEST_F(DBusNotificationCenterTest, AMissingOrGarbledServiceRefusesSilentlyWithOneLogLine)
{
    // Declared before the sink, and so destroyed after it, because the callback locks this mutex
    // and counts in warnings.
    std::mutex mutex;
    int warnings = 0;
    const auto sink = platform::Logger::addSink([&](const platform::LogRecord& record, std::string_view) {
        if (record.channel == "Notification" && record.level == platform::LogLevel::warning) {
            std::lock_guard lock(mutex);
            ++warnings;
        }
    });
    makeCenter();
    std::vector<std::optional<std::string>> outcomes;
    const auto record = [&](std::optional<std::string> error) { outcomes.push_back(std::move(error)); };
    // Nothing has taken the service's name yet, so these two requests meet a missing service and
    // both callbacks must bring an error.
    center->add(NotificationRequest{"A", "One", "Body", std::nullopt}, record);
    center->add(NotificationRequest{"B", "Two", "Body", std::nullopt}, record);
    ASSERT_TRUE(qttest::runLoopUntil([&] { return outcomes.size() == 2; }));
    EXPECT_TRUE(outcomes[0].has_value());
    EXPECT_TRUE(outcomes[1].has_value());

    startService();
    service->answerGarbage = true;
    center->add(NotificationRequest{"C", "Three", "Body", std::nullopt}, record);
    ASSERT_TRUE(qttest::runLoopUntil([&] { return outcomes.size() == 3; }));
    // The reply arrives but holds a text where the id should be. That counts as a refusal, and
    // with no id there is nothing to list as delivered.
    EXPECT_EQ(outcomes[2], std::optional<std::string>("the notification service answered without a notification id"));
    EXPECT_TRUE(center->deliveredIds().empty());

    service->answerGarbage = false;
    center->add(NotificationRequest{"D", "Four", "Body", std::nullopt}, record);
    ASSERT_TRUE(qttest::runLoopUntil([&] { return outcomes.size() == 4; }));
    EXPECT_EQ(outcomes[3], std::nullopt);
    std::lock_guard lock(mutex);
    // A and B failed for want of a service and C for its garbled reply, yet the three refusals
    // share a single warning; D's success adds none.
    EXPECT_EQ(warnings, 1);
}

} // namespace
} // namespace korvana::app
