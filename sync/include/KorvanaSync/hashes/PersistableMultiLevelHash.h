#pragma once

#include <KorvanaSync/hashes/MultiLevelHash.h>

namespace korvana::sync {

/// A content-tree node in the form the sync database keeps: one row of
/// `multi_level_hash` with `item_id` = `itemIdentifier()`, `lr` and `type` =
/// the stored texts of `location()` and `type()`, `level` = `hashLevel()`,
/// `block` = `blockNumber()` and `hash` = `string()` in lower case. Everything
/// the row needs is already part of `MultiLevelHash`; this type marks the nodes
/// that are meant to be written (`FileContentHash`).
class PersistableMultiLevelHash : public MultiLevelHash {};

} // namespace korvana::sync
