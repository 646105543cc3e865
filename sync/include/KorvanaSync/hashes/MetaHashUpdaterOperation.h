#pragma once

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/hashes/HashUpdaterOrder.h>

#include <KorvanaPlatform/Operation.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::sync {

class LocalItem;
class PersistenceManager;
class RemoteItem;

/// Puts meta hashes back after the database dropped them: first the local and
/// remote meta hashes of the item the order names, then a sweep over every
/// local and every remote item that is eligible for a meta hash and has none
/// (`MetaHashUpdater`). Failures are logged on the "Hash" channel; nothing
/// leaves the operation. `identifier()` is the prefix, "-" and the order's
/// identifier.
class MetaHashUpdaterOperation final : public platform::Operation, public Identifiable {
public:
    MetaHashUpdaterOperation(std::shared_ptr<PersistenceManager> persistenceManager, HashUpdaterOrder executionOrder,
                             std::string identifierPrefix = "metaHash");

    const HashUpdaterOrder& executionOrder() const noexcept { return executionOrder_; }
    const ItemIdentifier& identifier() const override { return identifier_; }

    void main() override;

private:
    void updateLocalAndRemoteMetaHashes(const std::optional<LocalItem>& localItem, const RemoteItem& remoteItem);
    void updateLocalAndRemoteMetaHashesForLocalIdentifier(const ItemIdentifier& localIdentifier);
    void updateLocalAndRemoteMetaHashesForRemoteIdentifier(const ItemIdentifier& remoteIdentifier);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const HashUpdaterOrder executionOrder_;
    const ItemIdentifier identifier_;
};

} // namespace korvana::sync
