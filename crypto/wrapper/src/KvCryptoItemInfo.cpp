/*
 * Builds the information objects of existing encrypted files and directories and unwraps the keys
 * they carry. Both factories send `makeFromKeyData` through `infoFromKeyData`, which unwraps the
 * key file's data with the parent directory's key and hands the result to the factory's own
 * `make`. That chain of parents begins at `topLevelDirectoryInfo`, where the user's key pair does
 * the unwrapping instead. An object may also be made first and given its key later by `resetKey`.
 * The names and overflow data never change after construction, so the mutex guards the key pointer
 * alone.
 */
#include "KvCryptoItemInfo.h"

#include "KvCryptoCreationInfo.h"
#include "KvKey.h"
#include "KvKeyPair.h"
#include "LibraryBridge.h"

#include <array>
#include <cstring>
#include <iostream>

namespace korvana::crypto {

namespace {

// Both parts have to match for a name to count as top-level, so the shortest accepted name is the
// 11 characters "D_KvTLRN_.c".
constexpr std::string_view topLevelPrefix = "D_KvTLRN_";
constexpr std::string_view topLevelExtension = ".c";

// Drops NUL characters wherever they stand, not just at the end: the four characters 'a', NUL,
// 'b', NUL become "ab". The reserved size is an upper bound, so the result never has to grow.
std::string withoutNul(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c != '\0') {
            result.push_back(c);
        }
    }
    return result;
}

/// The information `type` makes of the item `decryptedName` below
/// `parentCryptoInfo`, with the key its key file `keyData` holds.
CryptoResult<std::shared_ptr<CryptoItemInfo>> infoFromKeyData(const CryptoItemInfoType& type,
                                                              std::span<const std::uint8_t> keyData,
                                                              std::string decryptedName, std::string encryptedName,
                                                              std::optional<std::vector<std::uint8_t>> overflowData,
                                                              const CryptoDirectoryInfo& parentCryptoInfo)
{
    const auto name = KvString::make(decryptedName);
    // The shared pointer is held for the whole function because a `resetKey` on another thread may
    // replace the parent's key in the meantime; the key used here then stays alive until the
    // unwrapping is done.
    const auto parentKey = parentCryptoInfo.key();
    const KvKey* const parent = parentKey ? loadedKvKey(*parentKey) : nullptr;
    if (!name || parent == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // The plain name takes part in the unwrapping next to the parent's key, so it has to be known
    // before the key file can be read.
    auto key = KvKey::fromEncryptedKeyData(keyData, *parent, *name);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The virtual call decides whether a file's or a directory's information comes out. The
    // strings are moved only now, after their last use above.
    return type.make(std::move(decryptedName), std::move(encryptedName), std::move(*key), std::move(overflowData));
}

} // namespace

CryptoCommonItemState::CryptoCommonItemState(std::string_view decryptedName, std::string encryptedName,
                                             std::shared_ptr<Key> key,
                                             std::optional<std::vector<std::uint8_t>> overflowData)
    : decryptedName_(withoutNul(decryptedName))
    , encryptedName_(std::move(encryptedName))
    , overflowData_(std::move(overflowData))
    , key_(std::move(key))
{
}

std::shared_ptr<Key> CryptoCommonItemState::key() const
{
    // The caller gets its own shared pointer, copied under the lock, so a key already handed out
    // remains usable after a later `resetKey`.
    std::lock_guard lock(keyMutex_);
    return key_;
}

// Replaces the key with the one unwrapped from `data`. Every failure returns before the
// assignment, so the old key stays in place when the data, the name or the parent key is unusable.
common::Result<void, CryptoError> CryptoCommonItemState::resetKey(std::span<const std::uint8_t> data,
                                                                  const Key& parentKey)
{
    const auto name = KvString::make(decryptedName_);
    const KvKey* const parent = loadedKvKey(parentKey);
    if (!name || parent == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    auto key = KvKey::fromEncryptedKeyData(data, *parent, *name);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The lock is taken only for the swap. The unwrapping above reads nothing but the constant
    // name and its arguments, so readers of `key()` don't wait for it.
    std::lock_guard lock(keyMutex_);
    key_ = std::move(*key);
    return {};
}

common::Result<std::shared_ptr<AdditionalCryptoFileNameInfo>, CryptoError>
CryptoCommonItemState::additionalCryptoFileNameInfo(const CryptoDirectoryInfo& parentCryptoInfo, bool isDirectory) const
{
    auto names = KvAdditionalCryptoFileNameInfo::make(decryptedName_, parentCryptoInfo, isDirectory);
    if (!names) {
        return std::unexpected(names.error());
    }
    return std::shared_ptr<AdditionalCryptoFileNameInfo>(std::move(*names));
}

KvCryptoFileInfo::~KvCryptoFileInfo() = default;
KvCryptoDirectoryInfo::~KvCryptoDirectoryInfo() = default;

common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> KvCryptoDirectoryInfo::newSubDirectory(
    const std::string& plainName) const
{
    // This directory acts as the parent here: the new record is made under its own key. Just a
    // null pointer is turned away at this point; the state of the key itself is left to
    // `newDirectoryInfo`.
    const auto ownKey = key();
    if (!ownKey) {
        return std::unexpected(CryptoError::unwrapping());
    }
    auto record = KvCryptoCreationInfoDirectory::newDirectoryInfo(plainName, *ownKey);
    if (!record) {
        return std::unexpected(record.error());
    }
    return std::shared_ptr<CryptoCreationInfo>(std::move(*record));
}

bool KvCryptoDirectoryInfo::isRootDirectory(std::string_view name) noexcept
{
    // The comparison is case-sensitive and ignores what lies between the two parts:
    // "D_KvTLRN_ab12.c" passes, "D_KvTLRN_ab12" and "d_kvtlrn_ab12.c" don't.
    return name.starts_with(topLevelPrefix) && name.ends_with(topLevelExtension);
}

common::Result<std::string, CryptoError> KvCryptoDirectoryInfo::topLevelDirectoryKeyName(const std::string& accountId)
{
    const auto account = KvString::make(accountId);
    if (!account) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // The lambda passes on the size and buffer it is given and borrows the pointer of `account`,
    // which therefore has to live until this call returns.
    return libraryText<252>([&](std::size_t* size, char* output) {
        return kvcrypt_get_tl_dir_key_name(account->pointer(), size, output);
    });
}

KvCryptoFileInfoType::~KvCryptoFileInfoType() = default;

// The key is stored as given, without a check that it is loaded; `KvCryptoManager::decrypt` relies
// on this when it passes a placeholder.
std::shared_ptr<CryptoItemInfo> KvCryptoFileInfoType::make(std::string decryptedName, std::string encryptedName,
                                                           std::shared_ptr<Key> key,
                                                           std::optional<std::vector<std::uint8_t>> overflowData) const
{
    return std::make_shared<KvCryptoFileInfo>(decryptedName, std::move(encryptedName), std::move(key),
                                              std::move(overflowData));
}

common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> KvCryptoFileInfoType::makeFromKeyData(
    std::span<const std::uint8_t> keyData, std::string decryptedName, std::string encryptedName,
    std::optional<std::vector<std::uint8_t>> overflowData, const CryptoDirectoryInfo& parentCryptoInfo) const
{
    return infoFromKeyData(*this, keyData, std::move(decryptedName), std::move(encryptedName), std::move(overflowData),
                           parentCryptoInfo);
}

KvCryptoDirectoryInfoType::~KvCryptoDirectoryInfoType() = default;

std::shared_ptr<CryptoItemInfo> KvCryptoDirectoryInfoType::make(
    std::string decryptedName, std::string encryptedName, std::shared_ptr<Key> key,
    std::optional<std::vector<std::uint8_t>> overflowData) const
{
    return std::make_shared<KvCryptoDirectoryInfo>(decryptedName, std::move(encryptedName), std::move(key),
                                                   std::move(overflowData));
}

common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> KvCryptoDirectoryInfoType::makeFromKeyData(
    std::span<const std::uint8_t> keyData, std::string decryptedName, std::string encryptedName,
    std::optional<std::vector<std::uint8_t>> overflowData, const CryptoDirectoryInfo& parentCryptoInfo) const
{
    return infoFromKeyData(*this, keyData, std::move(decryptedName), std::move(encryptedName), std::move(overflowData),
                           parentCryptoInfo);
}

bool KvCryptoDirectoryInfoType::isRootDirectory(const std::string& name) const
{
    return KvCryptoDirectoryInfo::isRootDirectory(name);
}

common::Result<std::string, CryptoError> KvCryptoDirectoryInfoType::topLevelDirectoryKeyName(
    const std::string& accountId) const
{
    return KvCryptoDirectoryInfo::topLevelDirectoryKeyName(accountId);
}

common::Result<std::shared_ptr<CryptoDirectoryInfo>, CryptoError> KvCryptoDirectoryInfoType::topLevelDirectoryInfo(
    const std::string& name, const KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const
{
    // The unwrapping below needs the concrete `KvKeyPair`, so another implementation of `KeyPair`
    // ends in an error instead of a bad cast.
    const auto* keyPair = dynamic_cast<const KvKeyPair*>(&userKeyPair);
    if (keyPair == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // The name is tested before any key work, so that a wrong directory is reported as an invalid
    // path and not as a failed decryption.
    if (!KvCryptoDirectoryInfo::isRootDirectory(name)) {
        // Names carry no secret: the line helps whoever reads the output.
        std::cout << "the passed directory doesn't include the expected prefix: : " << name << " - " << topLevelPrefix
                  << std::endl;
        return std::unexpected(CryptoError::invalidFilePath("wrong prefix: " + name + " - " + std::string(topLevelPrefix)));
    }
    const auto randName = KvString::make(name);
    if (!randName) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // An output of the call below, which yields the directory's plain name together with its key.
    // It is read only once the call has succeeded.
    std::string plainName;
    auto key = KvKey::decryptTopLevelKeyFromFile(*keyPair, keyData, *randName, plainName);
    if (!key) {
        return std::unexpected(key.error());
    }
    // The stored name becomes the encrypted name, and the information of a top-level directory is
    // made without overflow data.
    return std::make_shared<KvCryptoDirectoryInfo>(plainName, name, std::move(*key), std::nullopt);
}

} // namespace korvana::crypto
