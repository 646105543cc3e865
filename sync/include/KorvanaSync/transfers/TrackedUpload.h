#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <cstdint>
#include <string>

namespace korvana::sync {

/// One row of `tracked_upload` (key `remote_id`): how many successful uploads
/// of one content a remote item has had.
struct TrackedUpload {
    static constexpr const char* tableName = "tracked_upload";

    ItemIdentifier remoteIdentifier;      // "remote_id"
    std::string localTopLevelContentHash; // "local_top_level_content_hash"
    std::int64_t uploadCount = 0;         // "upload_count"

    friend bool operator==(const TrackedUpload&, const TrackedUpload&) = default;
};

} // namespace korvana::sync
