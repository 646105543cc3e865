#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvana::emulator {

// An OAuth2 client the emulator knows. A redirect URI of the form
// "http://127.0.0.1/<path>" (or "http://[::1]/...") matches that address on
// any port, as native apps use loopback redirects (RFC 8252 §7.3); every
// other one must match exactly.
struct OAuthClient {
    std::string id;
    std::optional<std::string> secret;
    std::vector<std::string> redirectURIs;
    std::set<std::string> scopes = {"user", "ro", "backup"};
};

} // namespace korvana::emulator
