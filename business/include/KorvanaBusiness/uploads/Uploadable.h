#pragma once

// An upload as its callers and subscribers see it, and the narrow view the
// upload manager and the failure rules have of a package.

#include <KorvanaBusiness/ExternalShareAccessToken.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include <KorvanaCommon/Cancelable.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// One upload of one or more files: its label, status and progress, and the
/// controls the user has over it. The controls may be called from any thread;
/// the upload changes its state on the main queue.
class Uploadable : public common::Cancelable, public Identifiable {
public:
    virtual std::string label() const = 0;
    virtual UploadStatus status() const = 0;
    /// Bytes the server confirmed (plus those of the request in flight, for
    /// display) of all bytes.
    virtual const UploadProgress& progress() const = 0;
    virtual std::optional<std::map<std::string, std::string>> userInfo() const = 0;
    virtual std::chrono::system_clock::time_point created() const = 0;
    virtual UploadOptions options() const = 0;

    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void restart() = 0;

    /// The fields in one line for log lines, without secrets.
    virtual std::string debugDescription() const = 0;
};

/// Two uploads are the same upload when their identifiers are; two absent
/// ones are equal.
bool sameUpload(const Uploadable* a, const Uploadable* b);

/// A package as the upload manager and the failure rules drive it.
class InternalUploadable : public Uploadable {
public:
    virtual BusinessTokenScope accessTokenScope() const = 0;
    /// Advances the package: its current item's next step, or a report of
    /// its status to the manager when it cannot go on.
    virtual void performUploadStep() = 0;
    /// Counts and makes one automatic restart when the manager's limit
    /// allows it.
    virtual bool retryIfPermitted() = 0;
    virtual int retryCount() const = 0;
};

} // namespace korvana::business
