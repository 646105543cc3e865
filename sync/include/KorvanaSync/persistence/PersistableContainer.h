#pragma once

#include <KorvanaPlatform/sqlite/Database.h>

#include <optional>
#include <string>

namespace korvana::sync {

/// An item with its content and meta hash, built in memory and written by the
/// store inside one of its write transactions.
class PersistableContainer {
public:
    virtual ~PersistableContainer() = default;

    virtual std::optional<std::string> topLevelContentHashValue() const = 0;
    virtual std::optional<std::string> metaHashValue() const = 0;
    /// Writes (or, once marked for deletion, deletes) the container's rows on
    /// the connection of the caller's write transaction. Throws
    /// `platform::DatabaseError`; the caller's transaction then rolls back.
    virtual void persist(platform::Database& db) = 0;

protected:
    PersistableContainer() = default;
    PersistableContainer(const PersistableContainer&) = default;
    PersistableContainer& operator=(const PersistableContainer&) = default;
};

} // namespace korvana::sync
