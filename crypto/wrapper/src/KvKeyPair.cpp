/*
 * Wraps the library's key pair: importing, generating, exporting, and creating a new top-level
 * directory with it. `KvKeyPairType` obtains a handle from the library and passes it with the
 * session to a `KvKeyPair`, which from then on is the one to release it. Methods hand the library
 * a local copy of the handle. Import and export each have a password and a plain form, which share
 * one helper and differ in whether the password pointer is null.
 */
#include "KvKeyPair.h"

#include "KvCryptoCreationInfo.h"
#include "KvCryptoItemInfo.h"
#include "KvKey.h"
#include "KvSession.h"
#include "LibraryBridge.h"

#include <array>

namespace korvana::crypto {

// Takes over the handle: the caller must not release it after this, or it would be released twice.
KvKeyPair::KvKeyPair(const kvcrypt_key_pair& keyPair, std::shared_ptr<KvSession> session)
    : keyPair_(keyPair)
    , session_(std::move(session))
{
}

KvKeyPair::~KvKeyPair()
{
    // The member is const and the cleanup call wants a mutable handle, so a copy is passed.
    // `session_` is destroyed only after this body, which keeps the library session open during
    // the cleanup.
    kvcrypt_key_pair handle = keyPair_;
    kvcrypt_cleanup_key_pair(&handle);
}

common::Result<std::vector<std::uint8_t>, CryptoError> KvKeyPair::exportWith(const char* password) const
{
    kvcrypt_key_pair handle = keyPair_;
    std::array<std::uint8_t, 66> output{};
    // Goes in as the buffer's capacity and is read back below as the number of bytes to keep.
    std::size_t size = output.size();
    const auto result = kvcrypt_export_key_pair(&handle, password, &size, output.data());
    if (auto checked = checkLibraryResult(result); !checked) {
        cleanse(output.data(), output.size());
        return std::unexpected(checked.error());
    }
    // The reported size is capped at the buffer's 66 bytes, so the copy cannot run past its end.
    std::vector<std::uint8_t> blob(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(std::min(size, output.size())));
    // The array holds the exported private key, so it is wiped once the blob has its own copy.
    cleanse(output.data(), output.size());
    return blob;
}

common::Result<std::vector<std::uint8_t>, CryptoError> KvKeyPair::exportPrivate(const std::string& password) const
{
    const auto secret = KvString::make(password);
    // A password with a zero byte would be cut short by the library, so it is refused instead of
    // protecting the export with only its first part.
    if (!secret) {
        return std::unexpected(CryptoError::unwrapping());
    }
    return exportWith(secret->pointer());
}

common::Result<std::vector<std::uint8_t>, CryptoError> KvKeyPair::exportPlainPrivate() const
{
    // The null password selects the export without password protection, so the caller has to
    // protect the returned bytes.
    return exportWith(nullptr);
}

common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> KvKeyPair::newRootDirectory(
    const std::string& plainName, const std::string& accountId) const
{
    // Made first because the key file is encrypted against this name. The same string then becomes
    // `encryptedName`, and the two must stay equal for the key file to open later.
    auto randName = Wrapper::randomizedTopLevelDirectoryName();
    if (!randName) {
        return std::unexpected(randName.error());
    }
    auto key = KvKey::generate();
    if (!key) {
        return std::unexpected(key.error());
    }
    // Must run before the key and the name are moved into `fields` below.
    auto keyData = (*key)->exportAsTopLevelData(*this, plainName, *randName);
    if (!keyData) {
        return std::unexpected(keyData.error());
    }
    // This name is derived from the account, not from the directory's plain or random name.
    auto keyFileName = KvCryptoDirectoryInfo::topLevelDirectoryKeyName(accountId);
    if (!keyFileName) {
        return std::unexpected(keyFileName.error());
    }
    KvCreationFields fields;
    fields.key = std::move(*key);
    fields.decryptedName = plainName;
    fields.encryptedName = std::move(*randName);
    fields.keyFileName = std::move(*keyFileName);
    fields.keyData = std::move(*keyData);
    return std::make_shared<KvCryptoCreationInfoDirectory>(std::move(fields));
}

KvKeyPairType::KvKeyPairType(std::shared_ptr<KvSession> session)
    : session_(std::move(session))
{
}

KvKeyPairType::~KvKeyPairType() = default;

common::Result<std::shared_ptr<KeyPair>, CryptoError> KvKeyPairType::importWith(std::span<const std::uint8_t> data,
                                                                               const char* password) const
{
    kvcrypt_key_pair handle{};
    const auto result = kvcrypt_import_key_pair(data.size(), data.data(), password, &handle);
    if (auto checked = checkLibraryResult(result); !checked) {
        // The handle started zeroed and may be partly filled. No `KvKeyPair` owns it yet, so it is
        // released here.
        kvcrypt_cleanup_key_pair(&handle);
        return std::unexpected(checked.error());
    }
    // The pair gets its own share of the session and may therefore outlive this object.
    return std::make_shared<KvKeyPair>(handle, session_);
}

common::Result<std::shared_ptr<KeyPair>, CryptoError> KvKeyPairType::importPrivate(std::span<const std::uint8_t> data,
                                                                                  const std::string& password) const
{
    const auto secret = KvString::make(password);
    if (!secret) {
        return std::unexpected(CryptoError::unwrapping());
    }
    return importWith(data, secret->pointer());
}

common::Result<std::shared_ptr<KeyPair>, CryptoError> KvKeyPairType::importPlainPrivate(
    std::span<const std::uint8_t> data) const
{
    return importWith(data, nullptr);
}

common::Result<std::shared_ptr<KeyPair>, CryptoError> KvKeyPairType::generate() const
{
    kvcrypt_key_pair handle{};
    if (auto checked = checkLibraryResult(kvcrypt_generate_key_pair(&handle)); !checked) {
        // As in `importWith`, a failed call leaves the handle without an owner.
        kvcrypt_cleanup_key_pair(&handle);
        return std::unexpected(checked.error());
    }
    return std::make_shared<KvKeyPair>(handle, session_);
}

} // namespace korvana::crypto
