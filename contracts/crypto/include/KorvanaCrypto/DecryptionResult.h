#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace korvana::crypto {

/// One chunk of decrypted content and where it starts in the plain content.
struct DecryptionResult {
    std::vector<std::uint8_t> data;
    std::uint64_t offset = 0;

    DecryptionResult() = default;
    DecryptionResult(std::vector<std::uint8_t> data_, std::uint64_t offset_)
        : data(std::move(data_))
        , offset(offset_)
    {
    }

    friend bool operator==(const DecryptionResult&, const DecryptionResult&) = default;
};

} // namespace korvana::crypto
