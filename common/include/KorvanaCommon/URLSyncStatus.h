#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvana::common {

/// The push of one item's new badge: {"url": the item's file URL,
/// "itemStatusDescription": its badge identifier}.
struct URLSyncStatus {
    std::string url;
    std::string itemStatusDescription;

    bool operator==(const URLSyncStatus&) const = default;

    /// Compact JSON, "url" first; none when a text is not UTF-8.
    std::optional<std::string> encoded() const;
    /// Reads a push: an object with both keys holding texts and a "url" that
    /// is an absolute URL (other keys are ignored); none otherwise.
    static std::optional<URLSyncStatus> decode(std::span<const std::uint8_t> data);
};

} // namespace korvana::common
