#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvana::api {

/// Reads the body of a call's successful JSON answer straight into its
/// caller's own values, for an answer of a shape it knows, instead of the
/// answer being parsed into a JSON value and read from that.
///
/// A reader is given to a call through its request data; it runs on the
/// response queue, once per successful answer, before anything else looks
/// at the body. When it takes the answer, the call succeeds with an empty
/// object in place of the answer's value, and the caller reads the reader;
/// when it does not, the answer goes on as every other (parsed, checked for
/// errors, handed on), and the reader holds nothing.
class JSONAnswerReader {
public:
    virtual ~JSONAnswerReader() = default;

    /// Takes the answer when it reads it whole and it is one the client reads
    /// no error from: an object none of whose keys `isAnswerErrorKey`, with
    /// text the JSON parser reads alike. Answers false for every other body
    /// and then holds nothing of it.
    virtual bool read(std::span<const std::uint8_t> body) = 0;
};

/// Whether a key of a successful answer's object is one the client reads an
/// error from ("error", "failure", "failed", or "msg" with "code").
bool isAnswerErrorKey(std::string_view key) noexcept;

} // namespace korvana::api
