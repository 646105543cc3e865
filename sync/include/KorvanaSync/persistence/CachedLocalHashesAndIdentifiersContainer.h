#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/Row.h>
#include <KorvanaPlatform/sqlite/Statement.h>

#include <optional>
#include <string>

namespace korvana::sync {

/// One row of the joined read of the files of a local directory: identifiers,
/// hashes and status, without building containers.
struct CachedLocalHashesAndIdentifiersContainer {
    ItemIdentifier localIdentifier;
    std::optional<ItemIdentifier> remoteIdentifier;
    ItemIdentifier parentLocalIdentifier;
    /// `syncing` when the file has no status row.
    ItemSyncStatusCases itemSyncStatusCase = ItemSyncStatusCases::syncing;
    std::optional<std::string> metaHashString;
    std::optional<std::string> contentHashString;

    /// The statement over the files directly below the parent. Throws `DatabaseError`.
    static platform::Statement fetchFilesRequest(const ItemIdentifier& parentLocalIdentifier, platform::Database& db);
    /// Throws `DatabaseError` for a missing or unreadable required column.
    static CachedLocalHashesAndIdentifiersContainer fromRow(const platform::Row& row);
};

} // namespace korvana::sync
