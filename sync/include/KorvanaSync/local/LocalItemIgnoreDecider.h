#pragma once

#include <filesystem>

namespace korvana::sync {

class ItemIdentifier;

/// Whether sync leaves the item at a URL below the sync root alone.
class LocalItemIgnoreDecider {
public:
    virtual ~LocalItemIgnoreDecider() = default;

    /// With `checkLocalItem` an item stored as a local item is never ignored;
    /// with `checkParents` an item inside an ignored directory is ignored.
    virtual bool shouldIgnoreItem(const std::filesystem::path& forURL, bool checkParents, bool checkLocalItem) = 0;
    /// `shouldIgnoreItem(forURL, true, true)` for an item the caller looked
    /// at and found no stored local item for, in the folder whose identifier
    /// is `folderIdentifier` (looked at too): neither is looked at again.
    /// `folderIsStored` true tells that the folder's record is known to be
    /// stored, and it is not read either; a decider that reads it and finds
    /// it sets `folderIsStored` to true.
    virtual bool shouldIgnoreUnstoredItem(const std::filesystem::path& forURL,
                                          const ItemIdentifier& /*folderIdentifier*/, bool& /*folderIsStored*/)
    {
        return shouldIgnoreItem(forURL, true, true);
    }

protected:
    LocalItemIgnoreDecider() = default;
    LocalItemIgnoreDecider(const LocalItemIgnoreDecider&) = default;
    LocalItemIgnoreDecider& operator=(const LocalItemIgnoreDecider&) = default;
};

} // namespace korvana::sync
