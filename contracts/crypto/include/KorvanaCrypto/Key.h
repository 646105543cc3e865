#pragma once

#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvana::crypto {

class KeyPair;

/// The key of one encrypted file or directory. It is stored in a key file next
/// to its item, protected with the key of the directory above; the top-level
/// directory's key is protected with the account's key pair instead.
class Key {
public:
    virtual ~Key();

    /// The key-file content of this key for the item named `plainName`,
    /// protected with `directoryKey`, the key of the directory that holds it.
    virtual common::Result<std::vector<std::uint8_t>, CryptoError> exportData(const Key& directoryKey,
                                                                             const std::string& plainName) const = 0;

    /// The key-file content of this key as the account's top-level directory
    /// key, protected with `userKeyPair`, for the plain name and the random part
    /// of the directory's stored name.
    virtual common::Result<std::vector<std::uint8_t>, CryptoError> exportAsTopLevelData(
        const KeyPair& userKeyPair, const std::string& plainName, const std::string& randName) const = 0;

protected:
    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
};

} // namespace korvana::crypto
