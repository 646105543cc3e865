/*
 * Reads JSON text in one forward pass, without building a tree, and accepts only what it can read
 * with certainty. The caller looks at next(), then reads, enters or skips that value; containers
 * are walked with nextKey() or nextElement() until they return false, and finish() checks that
 * nothing is left over. The methods share one position, one depth count and a refusal flag that is
 * never cleared. After false, the values handed out must not be relied on, and the text has to go
 * to the full parser. The text must outlive the scanner and the keys it returns.
 */
#include <KorvanaPlatform/JSONScanner.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace korvana::platform {

namespace {

const char* characters(const std::uint8_t* bytes) noexcept
{
    return reinterpret_cast<const char*>(bytes);
}

bool isDigit(std::uint8_t byte) noexcept
{
    return byte >= '0' && byte <= '9';
}

// The bounds can be narrowed for the second byte of a sequence, where UTF-8 allows less than 0x80
// to 0xBF after some lead bytes.
bool isContinuation(std::uint8_t byte, std::uint8_t lowest = 0x80, std::uint8_t highest = 0xBF) noexcept
{
    return byte >= lowest && byte <= highest;
}

/// How many of the `count` bytes at `at` (up to the first that is not) are
/// plain text bytes: printable ASCII other than a quotation mark and a
/// backslash. Eight bytes are looked at in one word.
std::size_t plainTextBytes(const std::uint8_t* at, std::size_t count) noexcept
{
    std::size_t plain = 0;
    // Finding the first special byte from the lowest set bit needs the first byte in memory to be
    // the lowest in the word. Other byte orders use the loop below for everything.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (count - plain >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, at + plain, sizeof word);
            // XOR turns each byte equal to the mark into zero, and the subtract-and-mask step
            // below then sets the high bit of a zero byte.
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t backslash = word ^ (ones * '\\');
            // The high bit of each byte below 0x20 or from 0x80 up, or equal
            // to either mark. A borrow can set it only above such a byte, so
            // the lowest one set marks the first byte that is not plain.
            const std::uint64_t special = (((word - ones * 0x20) | word) | ((quote - ones) & ~quote) |
                                           ((backslash - ones) & ~backslash)) &
                                          highs;
            if (special != 0) {
                // A quotation mark as the third byte sets bit 23 first, and 23 / 8 gives the 2
                // plain bytes before it.
                return plain + static_cast<std::size_t>(std::countr_zero(special)) / 8;
            }
            plain += sizeof word;
        }
    }
    // Handles the last bytes, fewer than eight, one at a time, so no load reaches past the end.
    while (plain < count && at[plain] >= 0x20 && at[plain] < 0x80 && at[plain] != '"' && at[plain] != '\\') {
        ++plain;
    }
    return plain;
}

} // namespace

// Whole numbers beyond 2^53 in magnitude may be rounded, since a double can't hold each of them.
double JSONNumber::asDouble() const noexcept
{
    switch (type) {
    case Type::unsignedInteger: return static_cast<double>(unsignedValue);
    case Type::integer: return static_cast<double>(integerValue);
    case Type::floating: return floatingValue;
    }
    return floatingValue;
}

JSONScanner::JSONScanner(std::span<const std::uint8_t> text, std::size_t maximumDepth) noexcept
    : begin_(text.data())
    , at_(text.data())
    , end_(text.data() + text.size())
    , maximumDepth_(maximumDepth)
    // The full parser passes over a byte-order mark at the start.
    , refused_(!text.empty() && text.front() == 0xEF)
{
}

// Returns false so that callers can refuse and leave in one statement. Nothing resets the flag, so
// one refusal ends the whole scan.
bool JSONScanner::refuse() noexcept
{
    refused_ = true;
    return false;
}

// Judges the coming value by its first byte and consumes only the whitespace before it, so it can
// be called again with the same answer. A 't' is only a promise of "true"; the read that follows
// checks the rest.
JSONScanner::Kind JSONScanner::next() noexcept
{
    if (refused_) {
        return Kind::none;
    }
    skipWhitespace();
    if (at_ != end_) {
        switch (*at_) {
        case '{': return Kind::object;
        case '[': return Kind::array;
        case '"': return Kind::string;
        case 't':
        case 'f': return Kind::boolean;
        case 'n': return Kind::null;
        default:
            if (*at_ == '-' || isDigit(*at_)) {
                return Kind::number;
            }
        }
    }
    refuse();
    return Kind::none;
}

bool JSONScanner::enterContainer(Kind kind) noexcept
{
    // The depth is raised before it is compared: with a maximum of 1, "[]" is accepted, but the
    // inner bracket of "[[]]" makes it 2 and is refused.
    if (next() != kind || ++depth_ > maximumDepth_) {
        return refuse();
    }
    ++at_;
    first_ = true;
    return true;
}

bool JSONScanner::enterObject() noexcept
{
    return enterContainer(Kind::object);
}

bool JSONScanner::enterArray() noexcept
{
    return enterContainer(Kind::array);
}

// Steps to the next entry of the innermost container, or past its closing byte. False means either
// the end or a refusal, so callers have to look at refused_ to tell them apart.
bool JSONScanner::nextEntry(std::uint8_t closing) noexcept
{
    if (refused_) {
        return false;
    }
    skipWhitespace();
    if (at_ == end_) {
        return refuse();
    }
    if (*at_ == closing) {
        ++at_;
        --depth_;
        // The container just closed was itself an entry of the one around it, which therefore
        // expects a comma next: in "[[],1]" the 1 must not pass as a first entry.
        first_ = false;
        return false;
    }
    if (!first_) {
        if (*at_ != ',') {
            return refuse();
        }
        // A closing byte right after the comma isn't checked here. In "[1,]" this returns true and
        // the read of the next value refuses the bracket; in an object nextKey() refuses it for
        // want of a quotation mark.
        ++at_;
        skipWhitespace();
    }
    first_ = false;
    return true;
}

bool JSONScanner::nextKey(std::string_view& key)
{
    if (!nextEntry('}')) {
        return false;
    }
    // Keys with escapes are refused, because the key is handed out as a view of the text itself
    // and can't hold decoded characters.
    if (at_ == end_ || *at_ != '"' || !scanString(nullptr, false, &key)) {
        return refuse();
    }
    skipWhitespace();
    if (at_ == end_ || *at_ != ':') {
        return refuse();
    }
    ++at_;
    skipWhitespace();
    return true;
}

bool JSONScanner::nextElement() noexcept
{
    return nextEntry(']');
}

bool JSONScanner::scanUTF8Sequence() noexcept
{
    // The well-formed sequences of Unicode's table 3-7, as the full parser
    // checks them: no overlong forms, no surrogates, nothing past U+10FFFF.
    const std::uint8_t lead = *at_;
    std::size_t length = 0;
    std::uint8_t lowest = 0x80;
    std::uint8_t highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte carries the limits: 0xE0 needs at least 0xA0 to rule out overlong forms,
        // and 0xED at most 0x9F to rule out surrogates. ED A0 80, which would be U+D800, is
        // refused here.
        lowest = lead == 0xE0 ? 0xA0 : 0x80;
        highest = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = lead == 0xF0 ? 0x90 : 0x80;
        highest = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return refuse();
    }
    // The length is checked first, so a sequence cut off by the end of the text is refused without
    // reading beyond it.
    if (static_cast<std::size_t>(end_ - at_) < length || !isContinuation(at_[1], lowest, highest)) {
        return refuse();
    }
    for (std::size_t index = 2; index < length; ++index) {
        if (!isContinuation(at_[index])) {
            return refuse();
        }
    }
    at_ += length;
    return true;
}

// Expects the position on the opening quotation mark and leaves it after the closing one. Decoded
// text goes to `into`, raw text to `bytes`; either may be null. `bytes` gets only the run since
// the last escape, so it covers the whole string only when escapes aren't allowed.
bool JSONScanner::scanString(std::string* into, bool escapesAllowed, std::string_view* bytes)
{
    ++at_;
    const std::uint8_t* run = at_;
    if (into != nullptr) {
        into->clear();
    }
    for (;;) {
        if (at_ == end_) {
            return refuse();
        }
        at_ += plainTextBytes(at_, static_cast<std::size_t>(end_ - at_));
        if (at_ == end_) {
            return refuse();
        }
        const std::uint8_t byte = *at_;
        if (byte == '"') {
            const auto length = static_cast<std::size_t>(at_ - run);
            if (into != nullptr) {
                into->append(characters(run), length);
            }
            if (bytes != nullptr) {
                *bytes = std::string_view(characters(run), length);
            }
            ++at_;
            return true;
        }
        if (byte == '\\') {
            if (!escapesAllowed || end_ - at_ < 2) {
                return refuse();
            }
            char decoded = 0;
            switch (at_[1]) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            default: return refuse(); // "\u" is left to the full parser, anything else is malformed
            }
            if (into != nullptr) {
                // Text is copied in runs rather than byte by byte. For a\nb the run "a" and a line
                // feed are appended here, the next run starts at "b", and the closing mark appends
                // that.
                into->append(characters(run), static_cast<std::size_t>(at_ - run));
                into->push_back(decoded);
            }
            at_ += 2;
            run = at_;
            continue;
        }
        // A raw control character is refused; what remains is a byte from 0x80 up, which must
        // begin a well-formed sequence. That sequence stays in the current run and is copied with
        // it.
        if (byte < 0x20 || !scanUTF8Sequence()) {
            return refuse();
        }
    }
}

bool JSONScanner::readString(std::string& value)
{
    return next() == Kind::string ? scanString(&value, true, nullptr) : refuse();
}

bool JSONScanner::literal(std::string_view word) noexcept
{
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
        return refuse();
    }
    at_ += word.size();
    return true;
}

bool JSONScanner::readBoolean(bool& value) noexcept
{
    if (next() != Kind::boolean) {
        return refuse();
    }
    // The first letter picks the word that must follow in full. The value is set before that
    // check, so it means something only when true is returned.
    value = *at_ == 't';
    return literal(value ? "true" : "false");
}

bool JSONScanner::readNumber(JSONNumber& value) noexcept
{
    if (next() != Kind::number) {
        return refuse();
    }
    const std::uint8_t* const start = at_;
    const bool negative = *at_ == '-';
    if (negative) {
        ++at_;
    }
    const std::uint8_t* const digits = at_;
    // A leading zero stands alone: "01" stops after the 0, and the 1 left behind is refused by
    // nextEntry() or finish().
    if (at_ != end_ && *at_ == '0') {
        ++at_;
    } else if (at_ != end_ && isDigit(*at_)) {
        while (at_ != end_ && isDigit(*at_)) {
            ++at_;
        }
    } else {
        return refuse();
    }
    const auto wholeDigits = static_cast<std::size_t>(at_ - digits);
    // At least one digit must follow a point or an exponent, so "1." and "1e+" are refused.
    const auto digitsFollow = [this] {
        const std::uint8_t* const first = at_;
        while (at_ != end_ && isDigit(*at_)) {
            ++at_;
        }
        return at_ != first;
    };
    bool floating = false;
    if (at_ != end_ && *at_ == '.') {
        ++at_;
        if (!digitsFollow()) {
            return refuse();
        }
        floating = true;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
        ++at_;
        if (at_ != end_ && (*at_ == '+' || *at_ == '-')) {
            ++at_;
        }
        if (!digitsFollow()) {
            return refuse();
        }
        floating = true;
    }
    if (floating) {
        // Correctly rounded, as the full parser's strtod; what overflows
        // (which it refuses) or underflows is left to it.
        double parsed = 0;
        const auto [end, error] = std::from_chars(characters(start), characters(at_), parsed);
        if (error != std::errc() || end != characters(at_) || !std::isfinite(parsed)) {
            return refuse();
        }
        value = JSONNumber{JSONNumber::Type::floating, 0, 0, parsed};
        return true;
    }
    // Whole numbers the full parser reads as 64-bit ones for certain.
    if (wholeDigits > (negative ? 18U : 19U)) {
        return refuse();
    }
    std::uint64_t magnitude = 0;
    for (const std::uint8_t* digit = digits; digit != at_; ++digit) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
    }
    value = negative ? JSONNumber{JSONNumber::Type::integer, 0, -static_cast<std::int64_t>(magnitude), 0}
                     : JSONNumber{JSONNumber::Type::unsignedInteger, magnitude, 0, 0};
    return true;
}

// Checks what it passes over as strictly as a read would. The recursion can't go deeper than
// maximumDepth_, since each level enters a container first.
bool JSONScanner::skipValue()
{
    switch (next()) {
    case Kind::object: {
        if (!enterObject()) {
            return false;
        }
        std::string_view key;
        while (nextKey(key)) {
            if (!skipValue()) {
                return false;
            }
        }
        // The loop also ends when nextKey() refuses, so only the flag shows whether the object was
        // really closed.
        return !refused_;
    }
    case Kind::array:
        if (!enterArray()) {
            return false;
        }
        while (nextElement()) {
            if (!skipValue()) {
                return false;
            }
        }
        return !refused_;
    case Kind::string: return scanString(nullptr, true, nullptr);
    case Kind::number: {
        JSONNumber number;
        return readNumber(number);
    }
    case Kind::boolean: {
        bool flag = false;
        return readBoolean(flag);
    }
    case Kind::null: return literal("null");
    case Kind::none: break;
    }
    return false;
}

bool JSONScanner::finish() noexcept
{
    // An unclosed container is refused as well as leftover text, so "1 2" fails after its first
    // number has been read.
    if (refused_ || depth_ != 0) {
        return refuse();
    }
    skipWhitespace();
    return at_ == end_ || refuse();
}

} // namespace korvana::platform
