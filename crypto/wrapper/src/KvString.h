#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvana::crypto {

/// A text prepared for the encryption library: the text itself and its UTF-8
/// bytes followed by one zero byte, valid for as long as the value lives.
class KvString {
public:
    /// None when the text cannot reach the library unchanged: it holds a zero
    /// byte (the library would read only the part before it) or is not UTF-8.
    static std::optional<KvString> make(std::string_view text);

    const std::string& originalString() const noexcept { return text_; }
    /// The zero-terminated bytes.
    const char* pointer() const noexcept { return text_.c_str(); }

private:
    explicit KvString(std::string text)
        : text_(std::move(text))
    {
    }

    std::string text_;
};

/// True when `text` is well-formed UTF-8.
bool isUtf8(std::string_view text) noexcept;

} // namespace korvana::crypto
