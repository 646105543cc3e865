/*
 * Implements the backup manager contract with canned values. Each call is first logged on the
 * caller's thread; the asynchronous ones then queue their answer, which reports either `failure`
 * or a fixed result when it runs. A test sets `failure` and `previewResult` before making a call,
 * waits for the completion, and then looks at the log and the started backup. The mutex guards the
 * log, the started backup and the delegate, but not the two public script fields.
 */
#pragma once

// A backup manager whose answers the test scripts: the backup engine does not
// exist yet, so the backup facade is tested against this stand-in of the
// contract. Answers come from a thread of its own, as the engine's do, and
// every call is recorded.

#include <KorvanaBackup/BackupManager.h>
#include <KorvanaBackup/BackupObject.h>
#include <KorvanaBackup/BackupProcessReport.h>
#include <KorvanaBackup/BackupProgress.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::business::testing {

// A backup whose counts and sizes come from the constructor; everything else is fixed, with an
// unfinished state that matches the absent finish date.
class FakeBackupObject final : public backup::BackupObject {
public:
    FakeBackupObject(backup::ContentInfo items, backup::ContentInfo size)
        : items_(items)
        , size_(size)
    {
    }
    std::string name() const override { return "Mac"; }
    bool isFromCurrentDevice() const override { return true; }
    backup::OperatingSystem creatingOperatingSystem() const override { return {}; }
    backup::DeviceType creatingDeviceType() const override { return {}; }
    bool containsImages() const override { return true; }
    bool containsVideo() const override { return false; }
    bool containsContacts() const override { return true; }
    bool containsCalendars() const override { return false; }
    bool isCompleted() const override { return false; }
    std::optional<common::Date> finishDate() const override { return std::nullopt; }
    common::Date startDate() const override { return {}; }
    common::Date modificationDate() const override { return {}; }
    // The total and the part still to back up are the same value, as if nothing had been backed up
    // yet; the sizes below follow the same rule.
    backup::ContentInfo numberOfItems() const override { return items_; }
    backup::ContentInfo numberOfItemsToBackUp() const override { return items_; }
    backup::ContentInfo size() const override { return size_; }
    backup::ContentInfo sizeToBackUp() const override { return size_; }

private:
    backup::ContentInfo items_;
    backup::ContentInfo size_;
};

// The report of a complete run: three images and nothing else, so the contains flags agree with
// the success counts.
class FakeReport final : public backup::BackupProcessReport {
public:
    bool successful() const override { return true; }
    float progress() const override { return 1.0F; }
    bool containsImages() const override { return true; }
    bool containsVideo() const override { return false; }
    bool containsContacts() const override { return false; }
    bool containsCalendars() const override { return false; }
    std::int64_t imageSuccessCount() const override { return 3; }
    std::int64_t videoSuccessCount() const override { return 0; }
    std::int64_t contactSuccessCount() const override { return 0; }
    std::int64_t calendarSuccessCount() const override { return 0; }
};

// A snapshot at the halfway point, with figures that agree: 1 of 2 items, 5 of 10 bytes, progress
// 0.5.
class FakeProgress final : public backup::BackupProgress {
public:
    std::int64_t numberOfItems() const override { return 2; }
    std::int64_t numberOfItemsProcessed() const override { return 1; }
    std::int64_t size() const override { return 10; }
    float progress() const override { return 0.5F; }
    std::int64_t sizeProcessed() const override { return 5; }
};

class ScriptedBackupManager final : public backup::BackupManager {
public:
    // The delegates and the root are kept just so that tests can read back what was handed in; no
    // method here calls them.
    ScriptedBackupManager(std::shared_ptr<backup::RestoreSettingsDelegate> restoreSettings,
                          std::shared_ptr<backup::BackupSettingsDelegate> backupSettings, std::string root)
        : restoreSettings_(std::move(restoreSettings))
        , backupSettings_(std::move(backupSettings))
        , root_(std::move(root))
    {
    }

    // What the next answers are; a failure when set.
    std::optional<backup::KvBackupError> failure;
    // Each group of four holds distinct numbers, so a mix-up between fields, or between items and
    // size, shows up in a comparison.
    std::shared_ptr<const backup::BackupObject> previewResult =
        std::make_shared<FakeBackupObject>(backup::ContentInfo{1, 2, 3, 4}, backup::ContentInfo{10, 20, 30, 40});

    std::shared_ptr<backup::KvBackupAPIRequestDelegate> communicationDelegate() const override
    {
        std::lock_guard lock(mutex_);
        // Gives null once the delegate's owner has let it go, since the manager holds it weakly.
        return delegate_.lock();
    }
    void setCommunicationDelegate(std::shared_ptr<backup::KvBackupAPIRequestDelegate> delegate) override
    {
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
    }

    void availableBackups(AvailableBackupsCompletion completion) override
    {
        record("availableBackups");
        // The work holds a bare `this`, so the manager must outlive its queued answers. `failure`
        // is read when the work runs, not when the call is made, so changing it while an answer is
        // pending can alter that answer.
        answer([this, completion] {
            if (failure) {
                completion(std::unexpected(*failure));
            } else {
                // A success lists exactly one backup, the same object that preview gives.
                completion(std::vector<std::shared_ptr<const backup::BackupObject>>{previewResult});
            }
        });
    }
    // The settings and the platform progress handler are ignored; the completion is the only
    // callback used.
    void preview(std::shared_ptr<backup::BackupSettings>, backup::PlatformProgressHandler,
                 BackupObjectCompletion completion) override
    {
        record("preview");
        answer([this, completion] {
            if (failure) {
                completion(std::unexpected(*failure));
            } else {
                completion(previewResult);
            }
        });
    }
    void start(std::shared_ptr<const backup::BackupObject> backup, BackupProgressHandler progress,
               ProcessReportCompletion completion) override
    {
        record("start");
        {
            // Stored before the answer is queued, so started() already gives this backup when the
            // progress handler or completion runs.
            std::lock_guard lock(mutex_);
            started_ = backup;
        }
        answer([this, progress, completion] { runReport(progress, completion); });
    }
    // The backup and settings passed in are dropped: only the call's name is logged, and started()
    // keeps what the last start() set.
    void restore(std::shared_ptr<const backup::BackupObject>, std::shared_ptr<backup::RestoreSettings>,
                 BackupProgressHandler progress, ProcessReportCompletion completion) override
    {
        record("restore");
        answer([this, progress, completion] { runReport(progress, completion); });
    }
    void cancel(std::function<void()> completion) override
    {
        record("cancel");
        // An empty completion queues nothing, as calling an empty std::function would throw.
        // Answers queued earlier still arrive; cancelling does not withdraw them.
        if (completion) {
            answer(std::move(completion));
        }
    }
    // The four settings methods log the call and return null at once, without using the queue or
    // looking at `failure`.
    std::shared_ptr<backup::BackupSettings> makeBackupSettings(std::string, backup::KvBackupAndRestoreOptions,
                                                               bool) override
    {
        record("makeBackupSettings");
        return nullptr;
    }
    std::shared_ptr<backup::RestoreSettings> makeRestoreSettings(backup::KvBackupAndRestoreOptions) override
    {
        record("makeRestoreSettings");
        return nullptr;
    }
    std::shared_ptr<backup::BackupSettings> loadBackupSettings() override
    {
        record("loadBackupSettings");
        return nullptr;
    }
    std::shared_ptr<backup::RestoreSettings> loadRestoreSettings() override
    {
        record("loadRestoreSettings");
        return nullptr;
    }

    // Returns a copy made under the lock, so a test can go through it while other calls are being
    // logged.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::shared_ptr<const backup::BackupObject> started() const
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // These three accessors need no lock, because the constructor sets the members and nothing
    // changes them afterwards.
    const std::string& root() const { return root_; }
    const std::shared_ptr<backup::BackupSettingsDelegate>& backupSettingsDelegate() const { return backupSettings_; }
    const std::shared_ptr<backup::RestoreSettingsDelegate>& restoreSettingsDelegate() const
    {
        return restoreSettings_;
    }

private:
    // Runs on the calling thread before any answer is queued, so a call is in the log by the time
    // its completion fires.
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    void answer(std::function<void()> work) { queue_->async(std::move(work)); }
    // Shared by start and restore. Progress comes once and before the completion, even when the
    // run then fails, so a scripted failure looks like one that happened halfway.
    void runReport(const BackupProgressHandler& progress, const ProcessReportCompletion& completion)
    {
        if (progress) {
            progress(std::make_shared<FakeProgress>());
        }
        if (failure) {
            completion(std::unexpected(*failure));
        } else {
            completion(std::make_shared<FakeReport>());
        }
    }

    std::shared_ptr<backup::RestoreSettingsDelegate> restoreSettings_;
    std::shared_ptr<backup::BackupSettingsDelegate> backupSettings_;
    std::string root_;
    std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::create("ScriptedBackup");
    mutable std::mutex mutex_;
    // Weak, so that the manager does not keep its delegate alive.
    std::weak_ptr<backup::KvBackupAPIRequestDelegate> delegate_;
    std::vector<std::string> calls_;
    std::shared_ptr<const backup::BackupObject> started_;
};

} // namespace korvana::business::testing
