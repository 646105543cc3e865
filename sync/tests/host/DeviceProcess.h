#pragma once

// One device's engine in a child process of the test program, for tests that
// end it the hard way (SIGKILL) and then start the device again in-process on
// the same folder and database, as a user restarts the application after a
// crash.
//
// The child is a fresh start of this test program (`/proc/self/exe`; a fork
// of a process with threads could not run an engine), told by an environment
// variable which device to run: it points the REST client at the world's
// emulator, signed in with a sign-in of its own, builds a `Device` on the
// device's folder and database folder, starts it and runs its main loop
// until it is killed. The program therefore needs the child's entry, a test
// that only runs when asked: write `KORVANA_DEVICE_PROCESS_CHILD_ENTRY()`
// once in one source of the program (the sync end-to-end program has it in
// DeviceProcess_e2etest.cpp; a second one fails to link). The entry is a
// disabled test, so no test listing or CTest run sees it.
//
// Use, from the test's main thread (the child is bound to the thread that
// starts it and is killed when it ends):
//
//     world.a().writeFile("big.bin", bytes);   // before the child starts:
//                                              // its start-up scan uploads it
//     world.server().injectFault({.method = "POST", .pathPattern = "file",
//                                 .delay = 10min, .dropConnection = true, .times = 1});
//     auto child = DeviceProcess::start(world, world.a());
//     ASSERT_TRUE(child->waitUntil([&] { return world.server().callCount("POST", "file") > 0; }))
//         << child->log();
//     child->kill();
//     world.server().clearFaults();
//     ASSERT_TRUE(world.a().start());          // the same folder and database
//     EXPECT_TRUE(world.settle()) << world.differences();
//
// The emulator lives in the parent: wait on its call counts, its files, fault
// rules that stall a route (`delay`, with `dropConnection` or a `status` so
// the stalled request never lands) or `afterServing` hooks, or on the folder.
// The child writes its output (and the sanitizers' reports) to a log file in
// the world's folder; `log()` shows it for a failure message. While the child
// runs, the in-process `device` does not: `world.settle()` and
// `world.differences()` look at the other device only.

#include "host/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvana::sync::testing {

class Device;
class TwoDeviceWorld;

class DeviceProcess {
public:
    /// Starts `device`'s engine in a child process, on the device's folder
    /// and database folder, against `world`'s emulator, with the world's
    /// shortened loop delay. `device` must not be running in this process
    /// (std::logic_error otherwise); its database is closed here, so that a
    /// later `device.start()` opens it afresh as a new process would. Throws
    /// std::runtime_error when the child cannot be started. Returns at once:
    /// the child's engine starts about a second later.
    static std::unique_ptr<DeviceProcess> start(TwoDeviceWorld& world, Device& device);

    /// Kills the child if it still runs.
    ~DeviceProcess();
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    /// Ends the child with SIGKILL and reaps it; nothing when it has ended.
    void kill() { child_->kill(); }
    /// Whether the child still runs (reaps it once it has ended).
    bool running() { return child_->running(); }
    /// The child's process id (gone once it was reaped).
    int pid() const { return child_->pid(); }
    /// How the child ended ("killed by signal 9", "exited with status 1");
    /// empty while it runs.
    std::string ending() { return child_->ending(); }

    /// Runs this process's main loop (the in-process devices go on) until
    /// `predicate` holds; false when `timeout` passed first or the child
    /// ended before it held.
    bool waitUntil(const std::function<bool()>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return child_->waitUntil(predicate, timeout);
    }

    /// The child's standard output and error so far, and how it ended.
    std::string log() { return child_->log(); }
    const std::filesystem::path& logFile() const { return child_->logFile(); }

private:
    explicit DeviceProcess(std::unique_ptr<ChildProcess> child);

    std::unique_ptr<ChildProcess> child_;
};

/// The child's side: when this program was started as a device process,
/// runs the device until the process is killed and never returns; otherwise
/// returns false at once. Called by the entry test below.
bool runDeviceProcessIfAsked();

} // namespace korvana::sync::testing

/// Defines the device process's entry in this test program (a disabled test
/// that `DeviceProcess::start` runs): write it once, in one source of the
/// program, at namespace scope, after including <gtest/gtest.h>.
#define KORVANA_DEVICE_PROCESS_CHILD_ENTRY()                                                                         \
    TEST(DeviceProcessChild, DISABLED_Run)                                                                             \
    {                                                                                                                  \
        if (!::korvana::sync::testing::runDeviceProcessIfAsked()) {                                                    \
            GTEST_SKIP() << "runs only as a device process started by DeviceProcess::start";                           \
        }                                                                                                              \
    }
