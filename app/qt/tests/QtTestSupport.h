#pragma once

// Helpers of the Qt tests: waiting on the Qt loop and acting on the next
// message box once it is on screen.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace korvana::app::qttest {

/// Runs the Qt loop until `done` holds (checked whenever the loop is about to
/// wait, and every `pollEvery` when given) or `timeout` has passed; whether
/// it holds.
inline bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         std::chrono::milliseconds pollEvery = std::chrono::milliseconds(0))
{
    if (done()) {
        return true;
    }
    QEventLoop loop;
    const auto check = [&] {
        if (done()) {
            loop.quit();
        }
    };
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, check);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    deadline.start(timeout);
    if (pollEvery.count() > 0) {
        poll.start(pollEvery);
    }
    loop.exec();
    return done();
}

/// Runs the Qt loop until `done` holds, looking every 50 ms (for what no
/// event of this process announces: another process, the X server), or
/// `timeout`; whether it holds.
inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    return runLoopUntil(done, timeout, std::chrono::milliseconds(50));
}

/// Acts once on the next message box that is modal and visible: `act` runs
/// from the Qt loop (inside the box's own loop for a modal box). Destroying
/// the watcher stops it.
class NextBox {
public:
    explicit NextBox(std::function<void(QMessageBox&)> act)
        : act_(std::move(act))
    {
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &context_,
                         [this] { check(); });
        // Also checked once the loop first turns, in case it never waits.
        QMetaObject::invokeMethod(&context_, [this] { check(); }, Qt::QueuedConnection);
    }

    int acted() const { return acted_; }

private:
    void check()
    {
        if (acted_ > 0 || scheduled_) {
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        // Not from inside the dispatcher's notification: on the next turn.
        scheduled_ = true;
        QMetaObject::invokeMethod(&context_, [this, guarded = QPointer<QMessageBox>(box)] {
            scheduled_ = false;
            if (guarded) {
                ++acted_;
                act_(*guarded);
            }
        }, Qt::QueuedConnection);
    }

    std::function<void(QMessageBox&)> act_;
    QObject context_;
    int acted_ = 0;
    bool scheduled_ = false;
};

/// Keeps a picture of `widget` as <artifacts>/<group>/<name>.png; whether it
/// was written. The folder is $KORVANA_TEST_ARTIFACTS (CTest sets the build
/// folder's test-artifacts), else test-artifacts in the working folder.
inline bool keepPicture(QWidget& widget, const QString& name, const QString& group = QStringLiteral("alerts"))
{
    QString folder = qEnvironmentVariable("KORVANA_TEST_ARTIFACTS", QStringLiteral("test-artifacts"));
    folder += QLatin1Char('/') + group;
    if (!QDir().mkpath(folder)) {
        return false;
    }
    return widget.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

/// Keeps a picture of the whole primary screen as <artifacts>/<group>/<name>.png
/// (on a real display: what the X server shows, other programs' windows
/// included); whether it was written.
inline bool keepScreenPicture(const QString& name, const QString& group)
{
    QString folder = qEnvironmentVariable("KORVANA_TEST_ARTIFACTS", QStringLiteral("test-artifacts"));
    folder += QLatin1Char('/') + group;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || !QDir().mkpath(folder)) {
        return false;
    }
    return screen->grabWindow(0).save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace korvana::app::qttest
