#pragma once

#include <KorvanaSync/hashes/HashType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

namespace korvana::sync {

/// A directory on one side (local or remote), as the hash change journal
/// names the directories whose children changed since they were summed.
struct DirectoryOnSide {
    ItemIdentifier identifier;
    HashLocation location = HashLocation::unknown;
};

} // namespace korvana::sync
