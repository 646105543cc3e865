#pragma once

#include <KorvanaBusiness/KorvanaItems.h>

#include <optional>
#include <string>

namespace korvana::business {

/// The password stored for the share of a share-link root, read from the
/// settings store of the item's services; none without share information or
/// a settings store.
std::optional<std::string> storedSharePassword(const InternalBasicItem& root);
/// Stores (none: removes) the password of the root's share; nothing happens
/// without share information or a settings store.
void storeSharePassword(const InternalBasicItem& root, std::optional<std::string> password);
/// True exactly when the root's share is protected by a password and none is
/// stored for it.
bool needsToAskSharePassword(const InternalBasicItem& root);

/// Whether the share information is present and its status is valid.
bool isValidShare(const std::optional<ShareInfo>& share);

/// `passwordNeeded`.
BusinessError passwordNeededError();

} // namespace korvana::business
