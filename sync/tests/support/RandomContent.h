#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace korvana::sync::testing {

/// `size` bytes of reproducible noise for `seed`.
inline std::string randomContent(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string content(size, '\0');
    for (auto& c : content) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return content;
}

/// A random digest as 40 hexadecimal digits, drawn from `generator`.
inline std::string randomHexDigest(std::mt19937& generator)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int index = 0; index < 40; ++index) {
        text += digits[generator() % 16];
    }
    return text;
}

/// A random index below `count` (which is not 0), drawn from `generator`.
inline std::size_t randomIndex(std::mt19937& generator, std::size_t count)
{
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

/// `size` bytes that differ from block to block (of 4 KiB and of any larger
/// power of two), so that a misplaced block shows; `seed` shifts them all.
inline std::string blockPatternContent(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + static_cast<char>((i * 31 + i / 4096) % 251));
    }
    return bytes;
}

/// `content` with one byte changed at each offset.
template <class Offsets>
std::string withChangedBytes(std::string content, const Offsets& offsets)
{
    for (std::size_t offset : offsets) {
        content[offset] = static_cast<char>(content[offset] ^ 0x5A);
    }
    return content;
}

} // namespace korvana::sync::testing
