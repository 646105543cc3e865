/*
 * Turns each listener callback into one line of text and appends it to a list, so that a test can
 * compare whole sequences of calls as strings. The callbacks all go through record(), which adds
 * under a mutex and then wakes waiters. A test on another thread either blocks in waitUntil()
 * until the list looks right or takes a snapshot with calls().
 */
#pragma once

#include <KorvanaSync/local/LocalChangesListener.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::app::testing {

/// The engine's listener as a list of the calls it received, one text each.
class RecordingLocalChangesListener final : public sync::LocalChangesListener {
public:
    void fileAddedOrUpdated(const URL& at) override { record("fileAddedOrUpdated " + at.string()); }
    void fileMovedOrRenamed(const URL& oldURL, const URL& newURL) override
    {
        record("fileMovedOrRenamed " + oldURL.string() + " -> " + newURL.string());
    }
    void fileReplaced(const URL& oldURL, const URL& newURL) override
    {
        record("fileReplaced " + oldURL.string() + " -> " + newURL.string());
    }
    void directoryAdded(const URL& at) override { record("directoryAdded " + at.string()); }
    void directoryMovedOrRenamed(const URL& oldURL, const URL& newURL) override
    {
        record("directoryMovedOrRenamed " + oldURL.string() + " -> " + newURL.string());
    }
    void directoryReplaced(const URL& oldURL, const URL& newURL) override
    {
        record("directoryReplaced " + oldURL.string() + " -> " + newURL.string());
    }
    void itemDeleted(const URL& at) override { record("itemDeleted " + at.string()); }
    void itemPermissionChanged(const URL& at, bool isDirectory) override
    {
        record("itemPermissionChanged " + at.string() + (isDirectory ? " directory" : " not-directory"));
    }
    void mustScanFileSystem() override { record("mustScanFileSystem"); }

    std::vector<std::string> calls() const
    {
        // The copy is made under the lock, so the caller's list doesn't change when later calls
        // arrive.
        std::lock_guard lock(mutex_);
        return calls_;
    }

    /// Waits until the calls so far satisfy `done`; whether they did in time.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex_);
        // `done` is checked first, so calls that already satisfy it return at once. It runs with
        // the mutex held and must not use calls() or a callback of this object, which would lock
        // the same mutex again.
        return changed_.wait_for(lock, timeout, [&] { return done(calls_); });
    }

private:
    void record(std::string call)
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        // Notified after the lock is released, so a woken waiter can take the mutex straight away.
        changed_.notify_all();
    }

    std::condition_variable changed_;

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

} // namespace korvana::app::testing
