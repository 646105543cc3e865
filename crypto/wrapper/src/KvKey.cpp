/*
 * Opens, makes and writes out the key records of encrypted items through the kvcrypt library.
 * Opening and generating fill a local record, wrap it in a shared key object and wipe the local
 * one. Exporting goes the other way, from a loaded key to key-file bytes, encrypted with either a
 * parent directory's key or the account's key pair. Placeholder keys and names that cannot be
 * handed over unchanged are refused before the library is called.
 */
#include "KvKey.h"

#include "KvKeyPair.h"
#include "LibraryBridge.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace korvana::crypto {

namespace {

/// The bytes of a filled key-file record, or the error of the call that
/// filled it.
CryptoResult<std::vector<std::uint8_t>> keyFileResult(std::int32_t result, const kvcrypt_key_file& record,
                                                      std::source_location where)
{
    // The result is checked first, because the record's length and bytes count only after a
    // successful call.
    if (auto checked = checkLibraryResult(result, std::nullopt, where); !checked) {
        return std::unexpected(checked.error());
    }
    auto bytes = keyFileBytes(record);
    // No bytes come back when the recorded length exceeds the record's own array, and the export
    // then fails as a whole.
    if (!bytes) {
        return std::unexpected(CryptoError::unwrapping());
    }
    return std::move(*bytes);
}

} // namespace

// Callers pass the sizeof of the whole record or buffer, so unused parts are overwritten too. A
// size of 0 writes nothing.
void cleanse(void* data, std::size_t size) noexcept
{
    // A volatile pointer keeps the stores: the record dies right after.
    auto* bytes = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

// Copies the record, so a caller that filled `key` on its stack still has to wipe its own copy.
KvKey::KvKey(const kvcrypt_key& key)
    : key_(key)
{
}

// The cleared flag, not the zeroed record, is what makes the exports and `loadedKvKey` refuse this
// object.
KvKey::KvKey(PlaceholderTag)
    : key_{}
    , loaded_(false)
{
}

KvKey::~KvKey() { cleanse(&key_, sizeof(key_)); }

// The tagged constructor is private and out of reach for make_shared, hence the plain new.
std::shared_ptr<KvKey> KvKey::notLoaded() { return std::shared_ptr<KvKey>(new KvKey(PlaceholderTag{})); }

const KvKey* loadedKvKey(const Key& key) noexcept
{
    // The pointer form of the cast yields null instead of throwing, so a foreign key and a
    // placeholder look the same to callers. The returned pointer borrows from `key` and must not
    // outlive it.
    const auto* kvKey = dynamic_cast<const KvKey*>(&key);
    return kvKey != nullptr && kvKey->isLoaded() ? kvKey : nullptr;
}

common::Result<std::vector<std::uint8_t>, CryptoError> KvKey::exportData(const Key& directoryKey,
                                                                        const std::string& plainName) const
{
    const auto name = KvString::make(plainName);
    const KvKey* const parent = loadedKvKey(directoryKey);
    // Checked before any key is copied, so this early return leaves nothing to wipe.
    if (!name || parent == nullptr || !loaded_) {
        return std::unexpected(CryptoError::unwrapping());
    }
    kvcrypt_key parentRecord = parent->key();
    kvcrypt_key ownRecord = key_;
    kvcrypt_key_file record{};
    const auto result = kvcrypt_enc_key_to_file(&parentRecord, &ownRecord, name->pointer(), &record);
    // Both copies are wiped before the result is examined, so success and failure are covered by
    // the same two lines.
    cleanse(&parentRecord, sizeof(parentRecord));
    cleanse(&ownRecord, sizeof(ownRecord));
    return keyFileResult(result, record, std::source_location::current());
}

common::Result<std::vector<std::uint8_t>, CryptoError> KvKey::exportAsTopLevelData(const KeyPair& userKeyPair,
                                                                                  const std::string& plainName,
                                                                                  const std::string& randName) const
{
    const auto random = KvString::make(randName);
    const auto name = KvString::make(plainName);
    const auto* keyPair = dynamic_cast<const KvKeyPair*>(&userKeyPair);
    // Both names are needed here: the random one is passed to the library next to the plain one,
    // so the caller must store the directory under the same `randName`.
    if (!random || !name || keyPair == nullptr || !loaded_) {
        return std::unexpected(CryptoError::unwrapping());
    }
    kvcrypt_key_pair handle = keyPair->keyPair();
    kvcrypt_key ownRecord = key_;
    kvcrypt_key_file record{};
    const auto result = kvcrypt_enc_tl_key_to_file(&handle, &ownRecord, name->pointer(), random->pointer(), &record);
    cleanse(&ownRecord, sizeof(ownRecord));
    return keyFileResult(result, record, std::source_location::current());
}

common::Result<std::shared_ptr<KvKey>, CryptoError> KvKey::fromEncryptedKeyData(
    std::span<const std::uint8_t> encryptedKeyData, const KvKey& decryptionKey, const KvString& plainName)
{
    // The parameter is already a `KvKey`, so only the placeholder case is left to rule out.
    if (!decryptionKey.isLoaded()) {
        return std::unexpected(CryptoError::unwrapping());
    }
    const kvcrypt_key_file record = keyFileRecord(encryptedKeyData);
    kvcrypt_key parentRecord = decryptionKey.key();
    kvcrypt_key opened{};
    const auto result = kvcrypt_dec_key_from_file(&parentRecord, &record, plainName.pointer(), &opened);
    cleanse(&parentRecord, sizeof(parentRecord));
    if (auto checked = checkLibraryResult(result); !checked) {
        // The record is wiped on failure as well, since the library may have filled part of it.
        cleanse(&opened, sizeof(opened));
        return std::unexpected(checked.error());
    }
    auto key = std::make_shared<KvKey>(opened);
    cleanse(&opened, sizeof(opened));
    return key;
}

common::Result<std::shared_ptr<KvKey>, CryptoError> KvKey::decryptTopLevelKeyFromFile(
    const KvKeyPair& keyPair, std::span<const std::uint8_t> fileData, const KvString& randName, std::string& plainName)
{
    const kvcrypt_key_file record = keyFileRecord(fileData);
    kvcrypt_key_pair handle = keyPair.keyPair();
    // A plain name may have 255 bytes; with its terminator that needs 256.
    std::array<char, 256> output{};
    // Goes in as the buffer's capacity. The name's length is later taken from the text itself, not
    // from this value.
    std::size_t size = output.size();
    kvcrypt_key opened{};
    const auto result =
        kvcrypt_dec_tl_key_from_file(&handle, &record, randName.pointer(), &size, output.data(), &opened);
    if (auto checked = checkLibraryResult(
            result, fmt::format("randName: {}, fileData: {}B", randName.originalString(), fileData.size()));
        !checked) {
        cleanse(&opened, sizeof(opened));
        return std::unexpected(checked.error());
    }
    // The bound stops the search at 256 bytes should the buffer hold no zero byte.
    std::string name(output.data(), ::strnlen(output.data(), output.size()));
    // The library has accepted the file by now, but a directory called "." or ".." is still
    // refused, and the opened key is wiped with it.
    if (isDotName(name)) {
        cleanse(&opened, sizeof(opened));
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidPlainName));
    }
    auto key = std::make_shared<KvKey>(opened);
    cleanse(&opened, sizeof(opened));
    // Assigned last, so that each earlier return leaves the caller's string untouched.
    plainName = std::move(name);
    return key;
}

common::Result<std::shared_ptr<KvKey>, CryptoError> KvKey::generate()
{
    kvcrypt_key record{};
    if (auto checked = checkLibraryResult(kvcrypt_generate_key(&record)); !checked) {
        // Wiped on both paths, as the new key object keeps its own copy.
        cleanse(&record, sizeof(record));
        return std::unexpected(checked.error());
    }
    auto key = std::make_shared<KvKey>(record);
    cleanse(&record, sizeof(record));
    return key;
}

} // namespace korvana::crypto
