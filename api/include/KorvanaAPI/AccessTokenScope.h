#pragma once

#include <optional>
#include <string>

namespace korvana::api {

/// Which token a request is sent with: the user's own, the backup-scoped one,
/// or one the caller supplies (a share link's token, a token being checked).
class AccessTokenScope {
public:
    enum class Kind { custom, userSpace, backup };

    static AccessTokenScope userSpace() { return AccessTokenScope(Kind::userSpace, {}); }
    static AccessTokenScope backup() { return AccessTokenScope(Kind::backup, {}); }
    static AccessTokenScope custom(std::string token) { return AccessTokenScope(Kind::custom, std::move(token)); }

    Kind kind() const noexcept { return kind_; }
    bool isCustom() const noexcept { return kind_ == Kind::custom; }

    /// The scope's token, read from the token store at this moment
    /// (`userSpace`: the access token, `backup`: the backup token, `custom`:
    /// its payload). None when nothing is stored or no store is set.
    std::optional<std::string> accessToken() const;
    /// "Bearer " followed by the Base64 form of the token's UTF-8 bytes; none
    /// without a token.
    std::optional<std::string> bearerAccessToken() const;

    /// "userSpace", "backup", or "custom(<redacted>)": a scope's description
    /// never shows its token.
    std::string description() const;

    friend bool operator==(const AccessTokenScope& a, const AccessTokenScope& b)
    {
        return a.kind_ == b.kind_ && a.customToken_ == b.customToken_;
    }

private:
    AccessTokenScope(Kind kind, std::string token) : kind_(kind), customToken_(std::move(token)) {}

    Kind kind_;
    std::string customToken_;
};

/// The standard Base64 form (with padding, no line breaks) of `text`'s bytes.
std::string base64Encode(std::string_view text);

} // namespace korvana::api
