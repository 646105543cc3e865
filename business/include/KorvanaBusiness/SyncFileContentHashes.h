#pragma once

// The server's content hash tree of a file, read from the answer of a
// file-hash request into the engine's `SyncFileContentHashContainer`.

#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/remote/SyncAPIError.h>

#include <KorvanaAPI/JSON.h>
#include <KorvanaCommon/Result.h>

#include <memory>

namespace korvana::business {

/// One node: "chash" as its text (else "hash" when that is text), "level" a
/// non-negative whole number (required), "block" a non-negative whole number
/// (0 when absent or anything else). Otherwise `deserialization` with the
/// node and "Cannot find level or hashString".
common::Result<sync::SyncFileContentHash, sync::SyncAPIError> fileContentHash(const api::JSONObject& node);

/// The answer itself is the top node; the first array of "list" holds the
/// lower nodes (further elements are ignored). A "list" that is missing, not
/// an array of arrays or empty is `deserialization` ("Cannot find
/// lowerLevelHashes"); the first node that does not read fails the whole.
common::Result<std::shared_ptr<const sync::SyncFileContentHashContainer>, sync::SyncAPIError>
fileContentHashContainer(const api::JSONObject& answer);

} // namespace korvana::business
