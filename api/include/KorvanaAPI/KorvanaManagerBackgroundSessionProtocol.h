#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/BackgroundSessionDelegate.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvana::api {

/// Transfers that the system continues while the application is suspended.
/// Linux has no such sessions, so these behave as with background sessions
/// switched off: no session is ever made for system events, nothing is
/// cancelled, no background upload is listed.
class KorvanaManagerBackgroundSessionProtocol {
public:
    virtual ~KorvanaManagerBackgroundSessionProtocol() = default;

    /// Held strongly until replaced.
    virtual std::shared_ptr<BackgroundSessionDelegate> backgroundSessionDelegate() const = 0;
    virtual void setBackgroundSessionDelegate(std::shared_ptr<BackgroundSessionDelegate> delegate) = 0;
    /// Calls `completion` once the events of the session are handled; at once
    /// when there is no such session.
    virtual void handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion) = 0;
    virtual void cancelBackgroundSessionTasks() = 0;
    virtual void fetchBackgroundUploads(std::function<void(std::vector<std::shared_ptr<APICancelable>>)> completion) = 0;
};

} // namespace korvana::api
