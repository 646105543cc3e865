#pragma once

#include <string_view>

namespace korvana::app {

/// The address-list check of the share window: the text split at every ","
/// (empty pieces dropped, nothing trimmed), each piece a whole address of the
/// form local@domain.tld, where local is one or more of A-Z a-z 0-9 . _ % + -,
/// domain one or more of A-Z a-z 0-9 . - and tld 2 to 64 letters after the
/// last dot. An empty text, or one with no piece, fails. Linear in the text.
bool isValidEmailAddressList(std::string_view text) noexcept;

/// A share password: 6 to 20 characters, each an ASCII letter, a digit or one
/// of ! # $ % & ( ) * + , - . / ; : < > = ? @ [ ] ^ _ { } | ~ (no space, no
/// double quote, nothing outside ASCII).
bool isValidSharePassword(std::string_view text) noexcept;

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text) noexcept;

} // namespace korvana::app
