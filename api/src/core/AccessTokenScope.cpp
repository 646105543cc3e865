/*
 * Turns a token scope into the bearer value of a request. A custom scope holds its token itself,
 * while the other two ask the persistence delegate on each call, with nothing cached here. The
 * token is Base64-encoded behind the word Bearer, and the log texts pass it through redaction
 * first. Without a token there is no bearer value, and the caller gets an empty optional.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <KorvanaPlatform/Redaction.h>

#include <array>

namespace korvana::api {

namespace {

/// Appends the Base64 form of `text` to `out`, written in place: a request's
/// bearer value is made this way for every request.
void appendBase64(std::string& out, std::string_view text)
{
    static constexpr std::array<char, 64> alphabet{
        'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V',
        'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r',
        's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};
    std::size_t at = out.size();
    // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The
    // writes below index into this space, so it must cover the padding too.
    out.resize(at + (text.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // neighbouring bits.
    auto byte = [&](std::size_t index) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[index])); };
    // Adding to the index, not subtracting from the unsigned size, keeps a text of under three
    // bytes from wrapping around.
    for (; i + 2 < text.size(); i += 3) {
        const auto n = (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
        out[at++] = alphabet[(n >> 18U) & 63U];
        out[at++] = alphabet[(n >> 12U) & 63U];
        out[at++] = alphabet[(n >> 6U) & 63U];
        out[at++] = alphabet[n & 63U];
    }
    // One or two bytes remain. The single byte "A" (65) gives the indexes 16 and 16 and so "QQ==",
    // while two bytes give three characters and one "=".
    if (const auto left = text.size() - i; left > 0) {
        const auto n = (byte(i) << 16U) | (left == 2 ? byte(i + 1) << 8U : 0U);
        out[at++] = alphabet[(n >> 18U) & 63U];
        out[at++] = alphabet[(n >> 12U) & 63U];
        out[at++] = left == 2 ? alphabet[(n >> 6U) & 63U] : '=';
        out[at++] = '=';
    }
}

} // namespace

std::string base64Encode(std::string_view text)
{
    std::string out;
    appendBase64(out, text);
    return out;
}

std::optional<std::string> AccessTokenScope::accessToken() const
{
    switch (kind_) {
    case Kind::custom:
        return customToken_;
    case Kind::userSpace:
    case Kind::backup:
        if (auto delegate = KorvanaManager::tokenPersistenceDelegate()) {
            return delegate->read(kind_ == Kind::userSpace ? TokenType::korvanaAccess : TokenType::backupAccess);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> AccessTokenScope::bearerAccessToken() const
{
    auto token = accessToken();
    if (!token) {
        Log::Channel::API::accessToken().info("unable to unwrap Token in scope " + description() + ": nil");
        return std::nullopt;
    }
    std::string bearer = "Bearer ";
    bearer.reserve(bearer.size() + (token->size() + 2) / 3 * 4);
    appendBase64(bearer, *token);
    // Every request asks for the header: the text is built only for a channel that writes it.
    if (auto& log = Log::Channel::API::accessToken(); log.isEnabled(platform::LogLevel::debug)) {
        log.debug("Token for " + description() + ": " + platform::redacted(*token) +
                  ", bearerAccessTokenString: " + platform::redacted(bearer));
    }
    return bearer;
}

std::string AccessTokenScope::description() const
{
    switch (kind_) {
    case Kind::custom: return "custom(" + platform::redacted(customToken_) + ")";
    case Kind::userSpace: return "userSpace";
    case Kind::backup: return "backup";
    }
    return "?";
}

} // namespace korvana::api
