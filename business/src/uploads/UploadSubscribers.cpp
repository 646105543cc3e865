/*
 * Passes state and progress changes of an upload on to the registered subscribers. Both report
 * methods wrap their callback in a lambda and share one delivery routine, which checks the upload
 * on the calling thread and then calls subscribers asynchronously on the main queue. Subscribers
 * therefore see the upload as it is when the block runs, which may be later than the change
 * reported.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>
#include <KorvanaBusiness/uploads/UploadSubscribers.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LogLevel.h>

#include <algorithm>
#include <vector>

namespace korvana::business {

common::Result<void, MultiDelegateError> UploadSubscribers::add(std::shared_ptr<UploadSubscriber> subscriber)
{
    return subscribers_->add(std::move(subscriber));
}

common::Result<void, MultiDelegateError> UploadSubscribers::remove(const UploadSubscriber& subscriber)
{
    return subscribers_->remove(subscriber);
}

void UploadSubscribers::reportStateChange(const std::shared_ptr<Uploadable>& upload)
{
    // The lambda holds its own shared pointer, keeping the upload alive until the queued calls are
    // done.
    subscribersInterested(upload, [upload](UploadSubscriber& subscriber) { subscriber.uploadStateChanged(upload); });
}

void UploadSubscribers::reportProgressChange(const std::shared_ptr<Uploadable>& upload)
{
    subscribersInterested(upload,
                          [upload](UploadSubscriber& subscriber) { subscriber.uploadProgressChanged(upload); });
}

void UploadSubscribers::subscribersInterested(const std::shared_ptr<Uploadable>& upload,
                                              std::function<void(UploadSubscriber&)> callHandler)
{
    auto& log = BusinessLog::channel(BusinessLogChannel::upload);
    // A description is built only for a line that is written: progress is
    // reported many times a chunk.
    const bool logged = log.isEnabled(platform::LogLevel::info);
    // Tested at report time, so a subscriber added after this point does not hear of this change.
    if (subscribers_->isEmpty()) {
        if (logged) {
            log.info("not reporting anything for upload: " + upload->debugDescription() + ". No subscribers added.");
        }
        return;
    }
    if (!std::dynamic_pointer_cast<InternalUploadable>(upload)) {
        log.error("upload does not conform to InternalUploadable: " + upload->debugDescription());
        return;
    }
    if (logged) {
        log.info("reporting change for upload: " + upload->debugDescription());
    }
    // The list is walked on the main queue, each subscriber looked up again
    // before it is called: one removed meanwhile is skipped, one added at the
    // end is reached.
    platform::DispatchQueue::main()->async([list = subscribers_, upload, callHandler = std::move(callHandler)] {
        const bool hidden = upload->options().contains(UploadOptions::hiddenUpload());
        std::vector<Identifier<UUID>> called;
        for (;;) {
            std::shared_ptr<UploadSubscriber> next;
            // A fresh snapshot is taken for each call. If A and B are registered and A removes B
            // while being called, the next snapshot lacks B and the loop ends.
            for (const auto& candidate : list->snapshot()) {
                if (std::find(called.begin(), called.end(), candidate->identifier()) == called.end()) {
                    next = candidate;
                    break;
                }
            }
            if (!next) {
                break;
            }
            // Recorded before the hidden check; otherwise the continue would pick the same
            // subscriber again and the loop would never end.
            called.push_back(next->identifier());
            if (hidden && !next->uploadSubscriberReportingOptions().contains(
                              UploadSubscriberReportingOptions::wantsHiddenUploads())) {
                continue;
            }
            // The shared pointer in next keeps the subscriber alive even if it removes itself
            // during the call.
            callHandler(*next);
        }
    });
}

} // namespace korvana::business
