#pragma once

#include <string>
#include <string_view>

namespace korvana::platform {

/// The text to log in place of a secret: "<redacted>", or "<empty>" when there
/// is no secret at all (telling "missing" from "present" helps when reading a
/// log). The result never contains the secret: a secret that is part of
/// "<redacted>" (say "act") gets "[hidden]" or "***" instead.
std::string redacted(std::string_view secret);

/// Masks the values of secrets in one line of log text, keeping the names so the
/// line stays readable. Every message is passed through this before any sink
/// sees it. Masked, with the value replaced by "<redacted>":
///
/// - `Bearer <token>` (any case); `Basic <credentials>` when the word after
///   "Basic" looks like credentials (it has a digit, "+", "/" or "=", or at least
///   16 characters), so that prose such as "Basic authentication" is left alone;
/// - `Authorization: <scheme> <credentials>` and `Authorization: <value>`
///   (also "Proxy-Authorization"), keeping the scheme word;
/// - the whole value of `Cookie:` and `Set-Cookie:`, to the end of the line;
/// - `key=value`, `key: value`, `"key": "value"` and `'key': 'value'` for the keys
///   access_token, refresh_token, id_token, token, password, passwd, secret,
///   client_id, client_secret, code, key, private_key, pin, sharekey and download_code,
///   matched without regard to case against the whole name; names ending in
///   "_token", "-token", "_secret", "_password", "_passwd", "_key", "-key",
///   "_verifier" (the PKCE code_verifier) and the camel-case "…Token",
///   "…Secret", "…Password", "…Key", "…Verifier" count as well. "code" and
///   "pin" match only as whole names so that "status_code=404" stays readable;
///   a bare "key" only as a quoted member or before "="; a name right after
///   "/" is a path segment ("…/oauth2/token: …") and never a key;
/// - the same in JSON carried inside a JSON string, whose quotes are escaped
///   (`{\"access_token\":\"…\"}`);
/// - the key of a share link, in an address or at the start of a path:
///   "https://host/s/<redacted>";
/// - the path and query of an http(s) address held by a JSON member "url" (a
///   public download link), keeping scheme and host (only the scheme when the
///   address carries user information);
/// - the user information of any address: "https://<redacted>@host";
/// - names percent-encoded in part or whole ("access%5Ftoken=…",
///   "%61ccess_token=…"), also with an encoded "=" ("token%3D…", a value
///   then also ends at an encoded "&");
/// - `otp` (a one-time password) as a whole name.
///
/// An unquoted value runs up to the next "&", ",", "}", quote or line break, or
/// to white space followed by the next "name=" / "name:" pair, so a value of
/// several words ("password=a b c") is masked whole while "a=1 b=2" stays two
/// pairs; a quoted value runs to its closing quote. Values that open an object
/// or array ("{", "[") and the JSON literal null are left as they are; the keys
/// inside are scanned like the rest. One pass over the line, no backtracking.
std::string scrubSecrets(std::string_view line);

/// Masks the name part of every e-mail address in `text`: "ann.lee@example.com"
/// (or its percent-encoded "ann.lee%40example.com") becomes
/// "<redacted>@example.com". For channels that write the server's records of
/// people (account answers, share recipients). One pass over the text.
std::string maskEmailAddresses(std::string_view text);

} // namespace korvana::platform
