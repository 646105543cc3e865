#pragma once

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/HTTPMethod.h>
#include <KorvanaAPI/JSON.h>

#include <KorvanaPlatform/HttpProgress.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace korvana::platform {
class DispatchQueue;
class HttpBodySink;
class JSONArrayStream;
} // namespace korvana::platform

namespace korvana::api {

class APIError;
class JSONAnswerReader;

/// Header fields of a request, by name.
using HeaderFields = std::map<std::string, std::string>;
/// A progress report of a transfer; called on the main queue.
using ProgressHandler = std::function<void(const platform::HttpProgress&)>;

/// Basic credentials of a call; a user name without a password is not used.
struct BasicAuthentication {
    std::string username;
    std::optional<std::string> password;
};

/// The per-call details: header fields, parameters, token scope, host type,
/// time-out.
struct KorvanaRequestDataDetails {
    /// Puts the Authorization header in place: unless `endpoint` is
    /// `tokenInfo`, the scope's bearer value (read now) replaces any
    /// "Authorization" of `headerFields`. The endpoint is not stored.
    KorvanaRequestDataDetails(APIHostType apiHostType, const Endpoint& endpoint, HeaderFields headerFields,
                              std::optional<Parameters> parameters, AccessTokenScope accessTokenScope,
                              std::optional<double> timeoutInterval);

    HeaderFields headerFields;
    std::optional<Parameters> parameters;
    AccessTokenScope accessTokenScope;
    APIHostType apiHostType;
    std::optional<double> timeoutInterval;
};

/// What to call and how.
struct KorvanaRequestData {
    Endpoint endpoint;
    std::optional<BasicAuthentication> authentication;
    HTTPMethod method;
    KorvanaRequestDataDetails details;
    /// When set, the elements of one array of a decoded answer go to it one
    /// at a time instead of into the answer (see `platform::JSONArrayStream`).
    std::shared_ptr<platform::JSONArrayStream> arrayStream = nullptr;
    /// When set, a successful answer is read by it where it can be, instead
    /// of being parsed (see `JSONAnswerReader`).
    std::shared_ptr<JSONAnswerReader> answerReader = nullptr;
    /// When set, a JSON call's answer goes from the transfer straight to this
    /// queue, where a successful one (or one that `isAnsweredWhereRead`) is
    /// read and handed to the completion: no hand-off through the response
    /// queue. A transport failure, and any other answer that reads as an
    /// error, is handled on the response queue as any other call's, token
    /// renewal included. The completion must then be short and safe to run
    /// beside the response queue.
    std::shared_ptr<platform::DispatchQueue> answerQueue = nullptr;
};

/// Whether a call with an `answerQueue` that answered `error` is completed on
/// that queue, where the answer was read: the item asked for is not there.
/// Such an answer needs no token check and is never sent again.
bool isAnsweredWhereRead(const APIError& error);

/// A run of bytes to PATCH into a file at an offset.
struct KorvanaPatchRequestData {
    std::uint64_t offset = 0;
    Bytes data;
    ProgressHandler progress;
};

/// Where a download goes and who hears its progress.
struct KorvanaDownloadRequestData {
    FileURL url;
    ProgressHandler progress;
    /// Written straight into the existing file `url` (never created,
    /// truncated or followed through a symbolic link), which keeps its
    /// identity; else a private temporary file replaces `url` on success.
    bool inPlace = false;
};

/// A call whose result is raw data, with its accepted body handed to `sink`
/// as it arrives instead of held in the answer, which then carries no bytes.
struct KorvanaStreamedBodyData {
    std::shared_ptr<platform::HttpBodySink> sink;
};

/// The extra payload of special calls: patch data, download data, the
/// progress closure of a call whose result is raw data, or the receiver of
/// such a call's body.
using KorvanaRequestDataType =
    std::variant<KorvanaPatchRequestData, KorvanaDownloadRequestData, ProgressHandler, KorvanaStreamedBodyData>;

} // namespace korvana::api
