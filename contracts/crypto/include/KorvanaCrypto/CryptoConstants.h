#pragma once

#include <string>
#include <string_view>

namespace korvana::crypto {

/// Names of the encrypted storage: the kinds of encrypted items as their name
/// suffixes tell them.
struct CryptoConstants {
    CryptoConstants() = delete;

    /// The kind of an encrypted item by the suffix of its stored name.
    enum class FileType {
        /// ".d": encrypted content of a file or directory entry.
        data,
        /// ".k": the key file belonging to an item.
        key,
        /// ".n": the overflow file holding the part of an encrypted name that
        /// does not fit into the item's name.
        overflow,
        /// ".c": the account's top-level encrypted directory.
        rootDirectory,
        /// No known suffix.
        unknown,
    };

    /// An empty namespace, kept for the texts translated elsewhere.
    struct Translated {
        Translated() = delete;
    };

    /// The kind of `encryptedFilename` by its suffix. The suffixes are tested
    /// in the order ".d", ".k", ".n", ".c", case-sensitively; a name ending in
    /// none of them is `unknown`.
    static FileType fileType(std::string_view encryptedFilename) noexcept;

    /// The suffix of `type`: ".d", ".k", ".n" or ".c". For `unknown` every call
    /// gives a new random text, three upper-case UUID texts without separator
    /// (108 characters), which never ends in a known suffix.
    static std::string fileExtension(FileType type);
};

/// The name of a `CryptoConstants::FileType` case ("data", "key", ...).
std::string_view toString(CryptoConstants::FileType type) noexcept;

/// True exactly when `name` is the name of a key file or an overflow file.
bool hasKeyOrOverflowExtension(std::string_view name) noexcept;

} // namespace korvana::crypto
