#pragma once

#include <KorvanaSync/hashes/SingleLevelHash.h>

namespace korvana::sync {

/// A single-level hash in the form the sync database keeps: one row of
/// `single_level_hash` with `item_id` = `itemIdentifier()`, `lr` and `type` =
/// the stored texts of `location()` and `type()`, and `hash` = `string()`.
/// A row with the same location, type and item replaces the old one.
///
/// Reading a row back goes through the record's own `fromStored(itemIdentifier,
/// location, hashString)`, which keeps the stored text as it is
/// (`FileMetaHash`, `DirectoryContentHash`, `DirectoryMetaHash`,
/// `DirectoryMetaOnlyHash`).
class PersistableSingleLevelHash : public SingleLevelHash {};

} // namespace korvana::sync
