#pragma once

#include <string_view>

namespace korvana::sync {

/// The transfer still owed for a remote item.
enum class PendingTransfer { none, upload, download };

/// "none", "upload", "download".
std::string_view toStoredString(PendingTransfer transfer) noexcept;
/// "upload" and "download" give those cases; every other text is `none`.
PendingTransfer pendingTransferFromStoredString(std::string_view text) noexcept;

} // namespace korvana::sync
