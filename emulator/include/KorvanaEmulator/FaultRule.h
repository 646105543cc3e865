#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::emulator {

// One injected misbehaviour of the emulator, matched against each request by
// HTTP method and by the route path below the API prefix (for example "file"
// or "dir"). A rule applies to `times` matching calls, or to every matching
// call when `times` is absent; the first rule with calls left wins.
struct FaultRule {
    // Upper-case HTTP method ("GET", "POST", ...); empty matches every method.
    std::string method;
    // Route path below the API prefix, without the leading "/". A trailing "*"
    // matches any path with that prefix; "*" alone matches every route.
    std::string pathPattern;
    // Answer with this status instead of serving the request.
    std::optional<int> status;
    // With `status`: serve the request first and then answer with the status
    // in place of the served answer, so the change lands and its answer is
    // lost (a gateway that failed after the service had done the work).
    bool serveBeforeStatus = false;
    // Body of that answer; absent gives {"code": "<status>", "msg": "<reason>"}.
    std::optional<std::string> body;
    // Wait this long before answering (or before dropping the connection).
    std::chrono::milliseconds delay{0};
    // Close the connection without answering.
    bool dropConnection = false;
    // Serve the request, send the head and only this many bytes of the body,
    // then close the connection: a truncated answer.
    std::optional<std::size_t> truncateBodyAfter;
    // Header fields added to the answer, served or not (a field may repeat,
    // "Set-Cookie" say).
    std::vector<std::pair<std::string, std::string>> headers;
    // How many matching calls the rule applies to; absent means all of them.
    std::optional<int> times;
    // The rule applies to one matching call in every `period` (the last of
    // each run of `period`); the calls between are served as if it were not
    // there and do not use up `times`. 1: every matching call.
    int period = 1;
    // Tests in the same process only (the control route never sets it): runs
    // on the server's thread once the request was served, before its answer
    // is sent, so a test can change the service between two requests (a
    // directory that changes while it is listed page by page, say).
    std::function<void()> afterServing;
    // Tests in the same process only: with `truncateBodyAfter`, runs on the
    // server's thread once those bytes were sent and before the connection
    // closes, so that a test sees a transfer stalled halfway through its body.
    std::function<void()> whileTruncated;
};

} // namespace korvana::emulator
