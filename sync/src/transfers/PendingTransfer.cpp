/*
 * Converts a pending transfer to and from its stored text; both functions must use the same words,
 * and text other than upload or download, even empty text, reads back as none.
 */
#include <KorvanaSync/transfers/PendingTransfer.h>

namespace korvana::sync {

std::string_view toStoredString(PendingTransfer transfer) noexcept
{
    switch (transfer) {
    case PendingTransfer::none: return "none";
    case PendingTransfer::upload: return "upload";
    case PendingTransfer::download: return "download";
    }
    return "none";
}

PendingTransfer pendingTransferFromStoredString(std::string_view text) noexcept
{
    if (text == "upload") {
        return PendingTransfer::upload;
    }
    if (text == "download") {
        return PendingTransfer::download;
    }
    return PendingTransfer::none;
}

} // namespace korvana::sync
