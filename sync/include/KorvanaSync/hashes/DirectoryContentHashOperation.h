#pragma once

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/HashType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/persistence/NonReadableItem.h>

#include <KorvanaPlatform/Operation.h>

#include <memory>
#include <vector>

namespace korvana::sync {

class DirectoryContentHashRounds;
class Hash;
class Item;
class PersistenceManager;

/// Recomputes the directory content hash of one stored directory, on one
/// side, from the hashes stored for its children (one level deep) and for the
/// non-readable items below it, and stores it. Children without a stored hash
/// take part as placeholders (forty "f" locally, forty "e" remotely), so a
/// directory is summarised before every child is hashed and again when the
/// missing hashes arrive. Never hashes file content.
///
/// Failures are logged on the "Hash" channel and leave the stored hash as it
/// was; a cancel before the work or between two children stores nothing.
/// `identifier()` is "directoryContentHash-" followed by the directory's.
///
/// The children's part of the sum is kept by the database between runs
/// (`PersistenceManager::fetchChildHashSum`), so a run reads only the children
/// that changed since the previous one; the result is the same as reading
/// them all (`Summing::allChildren`, which a directory with a malformed child
/// hash also takes, so that its failure is reported as before).
///
/// Given the scheduler's `DirectoryContentHashRounds`, the operation runs a
/// round over every directory waiting by then instead of its own alone, or
/// nothing when an earlier round answered its directory.
class DirectoryContentHashOperation final : public platform::Operation, public Identifiable {
public:
    enum class Summing { changedChildren, allChildren };

    DirectoryContentHashOperation(ItemIdentifier itemIdentifier, HashLocation location,
                                  std::shared_ptr<PersistenceManager> persistenceManager,
                                  Summing summing = Summing::changedChildren,
                                  std::shared_ptr<DirectoryContentHashRounds> rounds = nullptr);

    const ItemIdentifier& itemIdentifier() const noexcept { return itemIdentifier_; }
    HashLocation location() const noexcept { return location_; }
    const ItemIdentifier& identifier() const override { return identifier_; }
    /// The `identifier()` of the operation of `directory`.
    static ItemIdentifier identifierFor(const ItemIdentifier& directory);

    void main() override;

private:
    friend class DirectoryContentHashRounds;

    /// What became of one directory: its hash stored; nothing to store (the
    /// directory is gone, is no directory, or its hash cannot be formed); or
    /// not stored although it should be (a refused write, a failed read, a
    /// cancel).
    enum class Outcome { stored, nothingToStore, notStored };

    Outcome updateDirectory(const ItemIdentifier& identifier, HashLocation location);
    Outcome updateContentHashReversed(const Item& item);
    Outcome updateContentHashFromAllChildren(const Item& item);
    /// What `storeContentHash` otherwise reads itself, read already.
    struct StoredParts {
        std::vector<NonReadableItem> nonReadable;
    };
    Outcome storeContentHash(const Item& item, DirectoryContentHash::Hashes contentHashes,
                             DirectoryContentHash::Hashes metaHashes, const StoredParts* stored = nullptr);
    std::shared_ptr<const Hash> contentHashForFile(const Item& item) const;
    std::shared_ptr<const Hash> metaHashForFile(const Item& item) const;
    std::shared_ptr<const Hash> contentHashForDir(const Item& item) const;
    std::shared_ptr<const Hash> metaHashForDir(const Item& item) const;

    const ItemIdentifier itemIdentifier_;
    const HashLocation location_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const ItemIdentifier identifier_;
    const Summing summing_;
    const std::shared_ptr<DirectoryContentHashRounds> rounds_;
};

} // namespace korvana::sync
