#pragma once

// Who follows uploads: subscribers registered with an upload manager hear of
// every status and progress change of its uploads, on the main queue; hidden
// uploads only reach subscribers that ask for them.

#include <KorvanaBusiness/MultiDelegate.h>
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>

namespace korvana::business {

class Uploadable;

/// Follows the uploads of a manager. Called on the main queue.
class UploadSubscriber : public Identifiable {
public:
    virtual UploadSubscriberReportingOptions uploadSubscriberReportingOptions() const = 0;
    virtual void uploadStateChanged(const std::shared_ptr<Uploadable>& upload) = 0;
    virtual void uploadProgressChanged(const std::shared_ptr<Uploadable>& upload) = 0;
};

/// An upload manager's subscribers, in registration order.
class UploadSubscribers {
public:
    /// Fails with `alreadyAdded` when a subscriber with that identifier is
    /// registered.
    common::Result<void, MultiDelegateError> add(std::shared_ptr<UploadSubscriber> subscriber);
    /// Fails with `notFound` when none with that identifier is registered.
    common::Result<void, MultiDelegateError> remove(const UploadSubscriber& subscriber);

    /// Tells every interested subscriber, on the main queue, that the
    /// upload's status changed. Reports keep the order in which they were
    /// asked; a report asked while nobody is registered is dropped.
    void reportStateChange(const std::shared_ptr<Uploadable>& upload);
    void reportProgressChange(const std::shared_ptr<Uploadable>& upload);

    bool isEmpty() const { return subscribers_->isEmpty(); }

private:
    void subscribersInterested(const std::shared_ptr<Uploadable>& upload,
                               std::function<void(UploadSubscriber&)> callHandler);

    // Shared with the reports on their way to the main queue.
    std::shared_ptr<MultiDelegate<UploadSubscriber>> subscribers_ = std::make_shared<MultiDelegate<UploadSubscriber>>();
};

} // namespace korvana::business
