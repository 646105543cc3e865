#pragma once

#include <KorvanaSync/hashes/Hash.h>

#include <string>
#include <utility>

namespace korvana::sync {

/// A hash that is nothing but its text, for stored hash texts that take part
/// in a directory content hash.
class SimpleHash final : public Hash {
public:
    explicit SimpleHash(std::string text)
        : string_(std::move(text))
    {
    }

    /// The 20 bytes of the text, or `invalidHashFormat` ("Cannot transform
    /// <text> to bytes") when it is not 40 hexadecimal digits.
    common::Result<HashBytes, HashError> bytes() const override;
    std::string string() const override { return string_; }

private:
    std::string string_;
};

} // namespace korvana::sync
