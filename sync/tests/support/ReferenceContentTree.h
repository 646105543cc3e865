#pragma once

// An independent, deliberately plain model of the file content hash tree for
// tests: it works on the definition (blocks of 4096 bytes padded with zeros,
// nodes of 256 children, SHA-1 straight from OpenSSL, 160-bit sums) and shares
// no code with the engine.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace korvana::sync::testing {

using ReferenceDigest = std::array<std::uint8_t, 20>;

inline ReferenceDigest referenceSha1(const std::uint8_t* data, std::size_t length)
{
    ReferenceDigest digest{};
    ::SHA1(data, length, digest.data());
    return digest;
}

inline std::string referenceHex(const ReferenceDigest& digest)
{
    std::string text;
    for (const std::uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

/// File contents of a given size, zero except for the patches (offset → bytes).
struct ReferenceContent {
    std::int64_t size = 0;
    std::map<std::int64_t, std::string> patches;

    static ReferenceContent dense(const std::string& bytes)
    {
        return {static_cast<std::int64_t>(bytes.size()), {{0, bytes}}};
    }

    bool touches(std::int64_t start, std::int64_t end) const
    {
        for (const auto& [offset, bytes] : patches) {
            if (offset < end && offset + static_cast<std::int64_t>(bytes.size()) > start) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::uint8_t> paddedBlock(std::int64_t block) const
    {
        std::vector<std::uint8_t> bytes(4096, 0);
        const std::int64_t start = block * 4096;
        for (const auto& [offset, patch] : patches) {
            for (std::int64_t index = std::max(offset, start);
                 index < std::min({offset + static_cast<std::int64_t>(patch.size()), start + 4096, size}); ++index) {
                bytes[static_cast<std::size_t>(index - start)] = static_cast<std::uint8_t>(patch[static_cast<std::size_t>(index - offset)]);
            }
        }
        return bytes;
    }
};

/// Node `block` of `level`, straight from the definition. Ranges that hold
/// no patch are all zeros, whose node is the zero hash, so they are skipped.
inline ReferenceDigest referenceNode(const ReferenceContent& content, std::uint64_t level, std::int64_t block)
{
    std::int64_t span = 4096;
    for (std::uint64_t index = 0; index < level; ++index) {
        span *= 256;
    }
    if (block * span >= content.size || !content.touches(block * span, (block + 1) * span)) {
        return {};
    }
    if (level == 0) {
        const auto bytes = content.paddedBlock(block);
        const std::vector<std::uint8_t> zeros(4096, 0);
        const ReferenceDigest digest = referenceSha1(bytes.data(), bytes.size());
        return digest == referenceSha1(zeros.data(), zeros.size()) ? ReferenceDigest{} : digest;
    }
    ReferenceDigest sum{};
    for (int position = 0; position < 256; ++position) {
        const ReferenceDigest child = referenceNode(content, level - 1, block * 256 + position);
        if (child == ReferenceDigest{}) {
            continue;
        }
        std::array<std::uint8_t, 21> input{};
        std::copy(child.begin(), child.end(), input.begin());
        input[20] = static_cast<std::uint8_t>(position);
        const ReferenceDigest contribution = referenceSha1(input.data(), input.size());
        unsigned carry = 0;
        for (int index = 19; index >= 0; --index) {
            const unsigned total = unsigned{sum[static_cast<std::size_t>(index)]}
                + contribution[static_cast<std::size_t>(index)] + carry;
            sum[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(total & 0xFFU);
            carry = total >> 8U;
        }
    }
    return sum;
}

/// The top level by its definition: 0 up to 4096 bytes, else the smallest
/// level whose one block covers the file.
inline std::uint64_t referenceTopLevel(std::int64_t size)
{
    if (size <= 4096) {
        return 0;
    }
    std::uint64_t level = 1;
    for (std::int64_t span = 4096 * 256; span < size; span *= 256) {
        ++level;
    }
    return level;
}

} // namespace korvana::sync::testing
