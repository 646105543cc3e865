/*
 * Gives each error kind a numeric code and a readable text, where most kinds print their message
 * and hashNotFound prints the item it holds instead.
 */
#include <KorvanaSync/hashes/HashError.h>

#include <KorvanaSync/core/Item.h>

namespace korvana::sync {

// The message stays empty because description() reads item_ for this kind; a null item is accepted
// and printed as nil.
HashError HashError::hashNotFound(std::shared_ptr<const Item> forItem)
{
    HashError error(Kind::hashNotFound, {});
    error.item_ = std::move(forItem);
    return error;
}

int HashError::errorCode() const noexcept
{
    // The codes do not follow the order of the cases: hashNotFound is 7 while unexpectedSituation
    // is 6, so they cannot be derived from position.
    switch (kind_) {
    case Kind::invalidHashFormat: return 1;
    case Kind::invalidBlocksComposition: return 2;
    case Kind::fileNotFound: return 3;
    case Kind::wrongHashLevel: return 4;
    case Kind::unfulfilledRequirement: return 5;
    case Kind::hashNotFound: return 7;
    case Kind::unexpectedSituation: return 6;
    case Kind::unknown: return -1;
    }
    return -1;
}

std::string HashError::description() const
{
    // A fileNotFound error with the message a.txt reads fileNotFound(a.txt).
    const auto withMessage = [this](const char* name) { return std::string(name) + "(" + message_ + ")"; };
    switch (kind_) {
    case Kind::invalidHashFormat: return withMessage("invalidHashFormat");
    case Kind::invalidBlocksComposition: return withMessage("invalidBlocksComposition");
    case Kind::fileNotFound: return withMessage("fileNotFound");
    case Kind::wrongHashLevel: return withMessage("wrongHashLevel");
    case Kind::unfulfilledRequirement: return withMessage("unfulfilledRequirement");
    case Kind::hashNotFound: return "hashNotFound(" + (item_ ? item_->debugDescription() : std::string("nil")) + ")";
    case Kind::unexpectedSituation: return withMessage("unexpectedSituation");
    case Kind::unknown: return "unknown";
    }
    return "unknown";
}

} // namespace korvana::sync
