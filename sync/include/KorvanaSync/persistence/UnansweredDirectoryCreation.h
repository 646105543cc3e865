#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaCommon/Date.h>

#include <string>

namespace korvana::sync {

/// A directory creation sent whose answer never came: the service may have
/// made the directory in this parent under this name. Kept in the sync
/// database by the local directory's identifier, so that the next creation
/// of that directory, in this process or after a restart, looks for it first.
struct UnansweredDirectoryCreation {
    ItemIdentifier localIdentifier;
    ItemIdentifier parentRemoteIdentifier;
    std::string name;
    /// When the creation was sent; whole seconds are kept.
    common::Date sentAt;

    bool operator==(const UnansweredDirectoryCreation&) const = default;
};

} // namespace korvana::sync
