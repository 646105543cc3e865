#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/hashes/HashType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <optional>
#include <string>

namespace korvana::sync {

/// What local and remote items have in common: the identity, the parent's
/// identity, the kind and the side whose hashes describe the item.
class Item {
public:
    virtual ~Item() = default;

    virtual const ItemIdentifier& identifier() const = 0;
    virtual const std::optional<ItemIdentifier>& parentIdentifier() const = 0;
    virtual ItemType type() const = 0;
    virtual HashLocation hashLocation() const = 0;
    virtual std::string debugDescription() const = 0;

protected:
    Item() = default;
    Item(const Item&) = default;
    Item& operator=(const Item&) = default;
    Item(Item&&) = default;
    Item& operator=(Item&&) = default;
};

} // namespace korvana::sync
