/*
 * Builds the creation records of new directories and files from a plain name, an item key and the
 * parent directory's key. Callers either bring an item key (`make`) or have one generated
 * (`newDirectoryInfo`, `newFileInfo`); both ways meet in `recordFor`, which encrypts the name,
 * exports the key and packs the results into the record's fields. The two type classes forward to
 * these static functions and hand the record out under its base type. Nothing here writes to disk:
 * a record only carries the names and bytes.
 */
#include "KvCryptoCreationInfo.h"

#include "KvCryptoItemInfo.h"
#include "KvKey.h"
#include "LibraryBridge.h"

namespace korvana::crypto {

namespace {

// Works for both name records of the library because they share the key file and overflow members.
// The member holding the encrypted name differs between them, so the caller reads it and passes it
// in.
template <class NameRecord>
KvCreationFields fieldsOf(const NameRecord& names, const std::string& encryptedName, std::string decryptedName,
                          std::vector<std::uint8_t> keyData, std::shared_ptr<KvKey> key)
{
    KvCreationFields fields;
    fields.key = std::move(key);
    fields.decryptedName = std::move(decryptedName);
    fields.encryptedName = encryptedName;
    fields.keyFileName = fixedArrayText(names.key_file_name);
    fields.keyData = std::move(keyData);
    // An empty overflow file name means the item has no overflow. Both optionals then stay unset,
    // so a record has either both overflow values or neither.
    if (auto overflowName = fixedArrayText(names.overflow_file_name); !overflowName.empty()) {
        const auto overflow = fixedArrayText(names.overflow_data);
        fields.overflowFileName = std::move(overflowName);
        fields.overflowData = std::vector<std::uint8_t>(overflow.begin(), overflow.end());
    }
    return fields;
}

/// The name record of `plainName` under `parentKey` and the key file of `key`
/// for it, in the record `Record` builds.
template <class Record, class Encrypt>
CryptoResult<std::shared_ptr<Record>> recordFor(const std::string& plainName, std::shared_ptr<KvKey> key,
                                                const KvKey& parentKey, Encrypt encrypt)
{
    // The name is converted before anything is encrypted; a name that cannot be converted ends the
    // call with the unwrapping error.
    const auto name = KvString::make(plainName);
    if (!name) {
        return std::unexpected(CryptoError::unwrapping());
    }
    auto names = encrypt(*name, parentKey);
    if (!names) {
        return std::unexpected(names.error());
    }
    // The key is exported under the parent key and for this plain name, so the key data belongs to
    // this name and parent and cannot be reused for another record. This has to come before the
    // key is moved into the record below.
    auto keyData = key->exportData(parentKey, plainName);
    if (!keyData) {
        return std::unexpected(keyData.error());
    }
    // The type of `names` selects the `creationFields` overload, so the encrypt function passed in
    // must return the name record that fits `Record`.
    return std::make_shared<Record>(creationFields(*names, plainName, std::move(*keyData), std::move(key)));
}

/// The record of a new item named `plainName` with a new key.
template <class Record, class Encrypt>
CryptoResult<std::shared_ptr<Record>> newRecord(const std::string& plainName, const Key& parentDirectoryKey,
                                                Encrypt encrypt)
{
    // The parent is checked first, so no key is generated when the call cannot succeed. The
    // pointer is borrowed from `parentDirectoryKey` and used only during this call.
    const KvKey* const parent = loadedKvKey(parentDirectoryKey);
    if (parent == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    auto key = KvKey::generate();
    if (!key) {
        return std::unexpected(key.error());
    }
    return recordFor<Record>(plainName, std::move(*key), *parent, encrypt);
}

/// The two keys of `init(for:key:parentKey:)` as the wrapper's own keys.
std::optional<std::pair<std::shared_ptr<KvKey>, const KvKey*>> ownKeys(const std::shared_ptr<Key>& key,
                                                                       const Key& parentKey)
{
    // The cast gives null for a null key as well as for a key of another implementation, so one
    // check covers both. The item key stays shared because the record keeps it; the parent is only
    // borrowed and must outlive the use of the returned pair.
    auto itemKey = std::dynamic_pointer_cast<KvKey>(key);
    const KvKey* const parent = loadedKvKey(parentKey);
    // The null test has to come before `isLoaded`. An unloaded item key is refused here, which
    // keeps the rule that a record's key is always loaded.
    if (!itemKey || !itemKey->isLoaded() || parent == nullptr) {
        return std::nullopt;
    }
    return std::make_pair(std::move(itemKey), parent);
}

} // namespace

// The overloads differ only in the member they take the encrypted name from: `directory_name`
// here, `data_file_name` for files.
KvCreationFields creationFields(const kvcrypt_dir_name& names, std::string decryptedName,
                                std::vector<std::uint8_t> keyData, std::shared_ptr<KvKey> key)
{
    return fieldsOf(names, fixedArrayText(names.directory_name), std::move(decryptedName), std::move(keyData),
                    std::move(key));
}

KvCreationFields creationFields(const kvcrypt_file_name& names, std::string decryptedName,
                                std::vector<std::uint8_t> keyData, std::shared_ptr<KvKey> key)
{
    return fieldsOf(names, fixedArrayText(names.data_file_name), std::move(decryptedName), std::move(keyData),
                    std::move(key));
}

KvCryptoCreationInfoDirectory::~KvCryptoCreationInfoDirectory() = default;

std::shared_ptr<CryptoItemInfo> KvCryptoCreationInfoDirectory::cryptoItemInfo() const
{
    // The item information shares the record's key object instead of copying the key. The key file
    // name and key data are not passed on. The file version below does the same.
    return std::make_shared<KvCryptoDirectoryInfo>(fields_.decryptedName, fields_.encryptedName, fields_.key,
                                                   fields_.overflowData);
}

common::Result<std::shared_ptr<KvCryptoCreationInfoDirectory>, CryptoError> KvCryptoCreationInfoDirectory::make(
    const std::string& plainName, std::shared_ptr<Key> key, const Key& parentKey)
{
    // Fails with the unwrapping error if either key is foreign or not loaded, before any name is
    // encrypted.
    auto keys = ownKeys(key, parentKey);
    if (!keys) {
        return std::unexpected(CryptoError::unwrapping());
    }
    return recordFor<KvCryptoCreationInfoDirectory>(plainName, std::move(keys->first), *keys->second,
                                                    Wrapper::encryptDirectoryName);
}

common::Result<std::shared_ptr<KvCryptoCreationInfoDirectory>, CryptoError>
KvCryptoCreationInfoDirectory::newDirectoryInfo(const std::string& plainName, const Key& parentDirectoryKey)
{
    // Needs only the parent key from the caller; the new item key is reachable afterwards through
    // the record's `key()`.
    return newRecord<KvCryptoCreationInfoDirectory>(plainName, parentDirectoryKey, Wrapper::encryptDirectoryName);
}

KvCryptoCreationInfoFile::~KvCryptoCreationInfoFile() = default;

std::shared_ptr<CryptoItemInfo> KvCryptoCreationInfoFile::cryptoItemInfo() const
{
    return std::make_shared<KvCryptoFileInfo>(fields_.decryptedName, fields_.encryptedName, fields_.key,
                                              fields_.overflowData);
}

common::Result<std::shared_ptr<KvCryptoCreationInfoFile>, CryptoError> KvCryptoCreationInfoFile::make(
    const std::string& plainName, std::shared_ptr<Key> key, const Key& parentKey)
{
    auto keys = ownKeys(key, parentKey);
    if (!keys) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // `keys->second` points into `parentKey`, which the caller's reference keeps alive for the
    // whole call.
    return recordFor<KvCryptoCreationInfoFile>(plainName, std::move(keys->first), *keys->second,
                                               Wrapper::encryptFileName);
}

common::Result<std::shared_ptr<KvCryptoCreationInfoFile>, CryptoError> KvCryptoCreationInfoFile::newFileInfo(
    const std::string& decryptedName, const Key& parentDirectoryKey)
{
    return newRecord<KvCryptoCreationInfoFile>(decryptedName, parentDirectoryKey, Wrapper::encryptFileName);
}

KvCryptoCreationInfoDirectoryType::~KvCryptoCreationInfoDirectoryType() = default;

common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> KvCryptoCreationInfoDirectoryType::make(
    const std::string& plainName, std::shared_ptr<Key> key, const Key& parentKey) const
{
    // The key is moved on, so after success the record holds this call's share of it. Errors pass
    // through unchanged.
    auto record = KvCryptoCreationInfoDirectory::make(plainName, std::move(key), parentKey);
    if (!record) {
        return std::unexpected(record.error());
    }
    return std::shared_ptr<CryptoCreationInfo>(std::move(*record));
}

KvCryptoCreationInfoFileType::~KvCryptoCreationInfoFileType() = default;

common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> KvCryptoCreationInfoFileType::make(
    const std::string& plainName, std::shared_ptr<Key> key, const Key& parentKey) const
{
    auto record = KvCryptoCreationInfoFile::make(plainName, std::move(key), parentKey);
    if (!record) {
        return std::unexpected(record.error());
    }
    return std::shared_ptr<CryptoCreationInfo>(std::move(*record));
}

common::Result<std::shared_ptr<CryptoCreationInfoFile>, CryptoError> KvCryptoCreationInfoFileType::newFileInfo(
    const std::string& decryptedName, const Key& parentDirectoryKey) const
{
    auto record = KvCryptoCreationInfoFile::newFileInfo(decryptedName, parentDirectoryKey);
    if (!record) {
        return std::unexpected(record.error());
    }
    // Moving the pointer into the base type hands over the same record without copying its fields.
    return std::shared_ptr<CryptoCreationInfoFile>(std::move(*record));
}

} // namespace korvana::crypto
