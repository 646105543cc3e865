#pragma once

#include "KvString.h"

#include <KorvanaCrypto/CryptoError.h>
#include <KorvanaCrypto/Key.h>

#include <KorvanaCommon/Result.h>

#include <kvcrypt/kvcrypt.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvana::crypto {

class KvKeyPair;

/// The key of one encrypted item: the library's 144-byte key record. Every
/// library call gets a copy of the record, never the object's own storage.
///
/// A key is either loaded (read from a key file or made new) or a placeholder:
/// the information made from a listed name has no key until its key file has
/// been read, and its all-zero record would encrypt readably for anyone. A
/// placeholder therefore refuses every use with `CryptoError::unwrapping`.
class KvKey final : public Key {
public:
    explicit KvKey(const kvcrypt_key& key);
    ~KvKey() override;
    KvKey(const KvKey&) = delete;
    KvKey& operator=(const KvKey&) = delete;

    /// The placeholder of an item whose key file has not been read yet.
    static std::shared_ptr<KvKey> notLoaded();

    /// A copy of the record.
    kvcrypt_key key() const noexcept { return key_; }
    bool isLoaded() const noexcept { return loaded_; }

    common::Result<std::vector<std::uint8_t>, CryptoError> exportData(const Key& directoryKey,
                                                                     const std::string& plainName) const override;
    common::Result<std::vector<std::uint8_t>, CryptoError> exportAsTopLevelData(
        const KeyPair& userKeyPair, const std::string& plainName, const std::string& randName) const override;

    /// The key in the key-file content `encryptedKeyData`, opened with
    /// `decryptionKey` and checked against the item's `plainName`.
    static common::Result<std::shared_ptr<KvKey>, CryptoError> fromEncryptedKeyData(
        std::span<const std::uint8_t> encryptedKeyData, const KvKey& decryptionKey, const KvString& plainName);

    /// The key of a top-level directory from its key file, opened with the
    /// account's key pair; `plainName` receives the directory's plain name on
    /// success only.
    static common::Result<std::shared_ptr<KvKey>, CryptoError> decryptTopLevelKeyFromFile(
        const KvKeyPair& keyPair, std::span<const std::uint8_t> fileData, const KvString& randName,
        std::string& plainName);

    /// A new key of random material.
    static common::Result<std::shared_ptr<KvKey>, CryptoError> generate();

private:
    struct PlaceholderTag {};
    explicit KvKey(PlaceholderTag);

    kvcrypt_key key_;
    bool loaded_ = true;
};

/// The loaded `KvKey` behind `key`; null for another implementation's key and
/// for a placeholder.
const KvKey* loadedKvKey(const Key& key) noexcept;

/// Overwrites `size` bytes at `data` so that the compiler cannot drop it.
void cleanse(void* data, std::size_t size) noexcept;

} // namespace korvana::crypto
