#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <string>

namespace korvana::business {

/// An item reached through somebody else's share link.
class ExternalSharedItem {
public:
    virtual ~ExternalSharedItem() = default;

protected:
    ExternalSharedItem() = default;
    ExternalSharedItem(const ExternalSharedItem&) = default;
    ExternalSharedItem& operator=(const ExternalSharedItem&) = default;
};

/// The layer's side of an item reached through a share link.
class InternalExternalSharedItem : public ExternalSharedItem {};

/// The root of an opened share link: the shared folder or the single shared
/// file, as the account's list of external shares names it.
class ExternalSharedRootItem {
public:
    virtual ~ExternalSharedRootItem() = default;

    /// True when the share is protected by a password and none is stored
    /// for it.
    virtual bool needsToAskPassword() const = 0;
    /// Checks a password the user entered with the server and stores it for
    /// the share when the server accepts it. Once, on the main queue.
    virtual void verify(std::string password, std::function<void(common::Result<void, BusinessError>)> completion) = 0;

protected:
    ExternalSharedRootItem() = default;
    ExternalSharedRootItem(const ExternalSharedRootItem&) = default;
    ExternalSharedRootItem& operator=(const ExternalSharedRootItem&) = default;
};

} // namespace korvana::business
