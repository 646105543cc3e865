#pragma once

#include <KorvanaSync/hashes/Hash.h>
#include <KorvanaSync/hashes/HashType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <string>

namespace korvana::sync {

/// One hash value per item, side and type (the file meta hash and the
/// directory hashes); a row of `single_level_hash`.
class SingleLevelHash : public Hash {
public:
    virtual const ItemIdentifier& itemIdentifier() const = 0;
    virtual HashLocation location() const = 0;
    virtual HashType type() const = 0;
    /// A readable dump of the record's fields, for log texts.
    virtual std::string debugDescription() const = 0;
};

} // namespace korvana::sync
