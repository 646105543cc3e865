#pragma once

#include <KorvanaBusiness/ItemNameComponents.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

class BusinessSyncFacade;

/// A directory of an already loaded remote directory hierarchy, as a folder
/// picker walks it. Implemented by the directory listing.
class DirectoryHierarchyNode {
public:
    virtual ~DirectoryHierarchyNode() = default;

    /// The directory's path from the sync folder's root ("/" is the root),
    /// or none.
    virtual std::optional<std::string> path() const = 0;
    virtual ItemNameComponents name() const = 0;
    /// The children in their order, or none while they have not been loaded.
    virtual std::optional<std::vector<std::shared_ptr<DirectoryHierarchyNode>>> loadedChildren() const = 0;
    /// The sync facade of the account the hierarchy belongs to, or null when
    /// there is none.
    virtual std::shared_ptr<BusinessSyncFacade> syncFacade() const = 0;

protected:
    DirectoryHierarchyNode() = default;
    DirectoryHierarchyNode(const DirectoryHierarchyNode&) = default;
    DirectoryHierarchyNode& operator=(const DirectoryHierarchyNode&) = default;
};

} // namespace korvana::business
