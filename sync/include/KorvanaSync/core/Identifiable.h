#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

namespace korvana::sync {

/// An operation that can be found again in a queue by the item its work is
/// about: the hash operations (directory content hash, file content hash and
/// meta hash) use it so that the same work is not queued twice.
class Identifiable {
public:
    virtual ~Identifiable() = default;

    virtual const ItemIdentifier& identifier() const = 0;

protected:
    Identifiable() = default;
    Identifiable(const Identifiable&) = default;
    Identifiable& operator=(const Identifiable&) = default;
};

} // namespace korvana::sync
