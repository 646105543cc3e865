#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvana::platform {

/// The deepest nesting of arrays and objects the client accepts in JSON it
/// reads from the network or from disk. Copying, comparing, printing and
/// decoding a JSON value recurse once per level, so a document nested tens of
/// thousands of levels deep would exhaust the stack of whichever thread
/// touches it next; nothing the service or the client writes comes close.
inline constexpr std::size_t maximumJSONDepth = 512;

/// Parses JSON text that comes from outside the process. Fails with the
/// parser's message for malformed text, and with "JSON nested deeper than
/// <limit> levels" as soon as more than `maximumDepth` arrays and objects are
/// open at once: the parse stops there, so a hostile document costs no more
/// than its first `maximumDepth` levels.
std::expected<nlohmann::json, std::string> parseBoundedJSON(std::string_view text,
                                                            std::size_t maximumDepth = maximumJSONDepth);
std::expected<nlohmann::json, std::string> parseBoundedJSON(std::span<const std::uint8_t> bytes,
                                                            std::size_t maximumDepth = maximumJSONDepth);

/// Takes the elements of one array of a top-level object while the text is
/// parsed, one complete element at a time: the array stays empty in the
/// parsed value, so a long list never stands as one tree in memory.
class JSONArrayStream {
public:
    virtual ~JSONArrayStream() = default;
    /// The key, in the top-level object, of the array handed on.
    virtual const std::string& key() const = 0;
    /// A parse starts, or the key starts a value once more (as in the parsed
    /// value, the last of duplicate keys counts): what was handed on before
    /// counts no longer.
    virtual void restart() = 0;
    /// The next element of the array.
    virtual void element(nlohmann::json&& value) = 0;
};

/// The same, handing the elements of the stream's array to `stream` instead
/// of keeping them. The limits and failures are those of the parse above.
std::expected<nlohmann::json, std::string> parseBoundedJSON(std::span<const std::uint8_t> bytes,
                                                            JSONArrayStream& stream,
                                                            std::size_t maximumDepth = maximumJSONDepth);

} // namespace korvana::platform
