#pragma once

#include <KorvanaPlatform/BoundedJSON.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvana::platform {

/// A number as `parseBoundedJSON` types it: a whole number without a sign is
/// unsigned, one with a minus sign (also "-0") signed, one with a fraction or
/// an exponent floating.
struct JSONNumber {
    enum class Type { unsignedInteger, integer, floating };
    Type type = Type::unsignedInteger;
    std::uint64_t unsignedValue = 0;
    std::int64_t integerValue = 0;
    double floatingValue = 0;

    /// The value as a double, as the JSON library converts it.
    double asDouble() const noexcept;
};

/// Reads JSON text step by step straight into the caller's own values,
/// without building a value of the JSON library: for answers of a few known
/// shapes, where a tree would cost an allocation per entry and a second walk.
///
/// It reads only text that `parseBoundedJSON` reads alike and to the same
/// values, within the same bound on nesting; at anything else it stops for
/// good (`refused()`, and every later step fails), and the caller parses the
/// text the full way, which gives its value or its failure as ever. Besides
/// malformed text it stops at text the full parser reads but that is left to
/// it: a "\u" escape, a byte-order mark, a whole number of more than 19
/// digits (18 after a minus sign), and a number with a fraction or an
/// exponent that no finite double holds or that underflows.
///
/// Keys are handed out as views into the text; a key holding an escape stops
/// the scanner too. Texts are checked as UTF-8 exactly as the full parser
/// checks them.
class JSONScanner {
public:
    explicit JSONScanner(std::span<const std::uint8_t> text, std::size_t maximumDepth = maximumJSONDepth) noexcept;

    enum class Kind { none, object, array, string, number, boolean, null };

    /// The kind of the value that comes next, by its first byte; `none` (and
    /// refused) where no value can start.
    Kind next() noexcept;

    /// Opens the object that comes next.
    bool enterObject() noexcept;
    /// Moves to the next entry of the open object and gives its key; the
    /// entry's value comes next. False at the object's end, which closes it,
    /// and once refused.
    bool nextKey(std::string_view& key);
    /// Opens the array that comes next.
    bool enterArray() noexcept;
    /// Whether the open array has another element, which then comes next.
    /// False at the array's end, which closes it, and once refused.
    bool nextElement() noexcept;

    /// Reads the text that comes next into `value` (replacing its content).
    bool readString(std::string& value);
    bool readNumber(JSONNumber& value) noexcept;
    bool readBoolean(bool& value) noexcept;
    /// Passes over the value that comes next, a container with all it holds.
    bool skipValue();
    /// Whether nothing but white space follows: the text was read whole.
    bool finish() noexcept;

    bool refused() const noexcept { return refused_; }
    /// The offset of the next byte to read in the text: after `nextElement`
    /// and `nextKey`, where the value starts; after a value, just past it.
    std::size_t offset() const noexcept { return static_cast<std::size_t>(at_ - begin_); }

private:
    /// Stops the scanner for good; false, for the caller to answer.
    bool refuse() noexcept;
    void skipWhitespace() noexcept
    {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
            ++at_;
        }
    }
    /// Reads a text from its opening quotation mark past its closing one,
    /// decoded into `into` when given. Without escapes allowed (a key) an
    /// escape stops the scanner, and `bytes` gets the text's bytes.
    bool scanString(std::string* into, bool escapesAllowed, std::string_view* bytes);
    /// Passes over one well-formed UTF-8 sequence of two to four bytes.
    bool scanUTF8Sequence() noexcept;
    bool literal(std::string_view word) noexcept;
    /// Opens the container of `kind` that comes next, within the depth bound.
    bool enterContainer(Kind kind) noexcept;
    /// Moves past the separator to the next entry of the open container:
    /// false at its `closing` bracket, which closes it, and once refused.
    bool nextEntry(std::uint8_t closing) noexcept;

    const std::uint8_t* const begin_;
    const std::uint8_t* at_;
    const std::uint8_t* const end_;
    const std::size_t maximumDepth_;
    std::size_t depth_ = 0;
    /// Right after a container opened, before its first element or key.
    bool first_ = false;
    bool refused_ = false;
};

} // namespace korvana::platform
