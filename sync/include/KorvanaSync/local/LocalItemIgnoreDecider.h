#pragma once

#include <filesystem>

namespace korvana::sync {

/// Whether sync leaves the item at a URL below the sync root alone.
class LocalItemIgnoreDecider {
public:
    virtual ~LocalItemIgnoreDecider() = default;

    /// With `checkLocalItem` an item stored as a local item is never ignored;
    /// with `checkParents` an item inside an ignored directory is ignored.
    virtual bool shouldIgnoreItem(const std::filesystem::path& forURL, bool checkParents, bool checkLocalItem) = 0;

protected:
    LocalItemIgnoreDecider() = default;
    LocalItemIgnoreDecider(const LocalItemIgnoreDecider&) = default;
    LocalItemIgnoreDecider& operator=(const LocalItemIgnoreDecider&) = default;
};

} // namespace korvana::sync
