#pragma once

#include <optional>
#include <string_view>

namespace korvana::sync {

/// The events the change channel can subscribe to: only a change of the
/// user's access rights (team folders).
enum class WebSocketSubscriptionEvent { userACLChanged };

/// "user_acl_changed".
std::string_view rawValue(WebSocketSubscriptionEvent event) noexcept;
std::optional<WebSocketSubscriptionEvent> webSocketSubscriptionEventFromRawValue(std::string_view raw) noexcept;

} // namespace korvana::sync
