/*
 * Ties the factories and the decryptor to one library session, reads the names of encrypted items
 * and encrypts files in place. `decrypt` gives an item's information from its name alone, with the
 * key still to be loaded. `encryptFile` writes the encrypted form to a staging file beside the
 * source, and the completion callback then puts it in the source's place through `replaceSource`.
 * The source's name thus refers to the old content until the rename, and a failed run removes the
 * staging file.
 */
#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include "Encryptor.h"
#include "FileDescriptor.h"
#include "KvCryptoCreationInfo.h"
#include "KvCryptoItemInfo.h"
#include "KvDecryptor.h"
#include "KvKey.h"
#include "KvKeyPair.h"
#include "KvSession.h"
#include "LibraryBridge.h"

#include <KorvanaCrypto/CryptoConstants.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace korvana::crypto {

namespace {

/// Makes a new private file beside `source` to stage its encrypted form in.
CryptoResult<std::filesystem::path> makeStagingFile(const std::filesystem::path& source)
{
    std::random_device random;
    // Staging in the source's own folder keeps both names on one file system as a rule, which
    // `rename` needs to replace the source in a single step.
    const auto folder = source.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Two 32-bit draws fill the 64-bit tag: 0x1 and 0x2 give 0000000100000002 in the name. The
        // cast comes first because shifting a 32-bit value by 32 is undefined.
        const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
        // A name of its own, whatever the length of the source's name.
        auto staging = folder / fmt::format(".kvcrypt-staging-{:016x}", tag);
        // `O_EXCL` makes the call fail when the name exists, even as a symbolic link, so an
        // existing file is never opened or truncated. Mode 0600 limits access to the owner.
        const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return staging;
        }
        // Only a name collision is worth another draw. Other errors, such as a missing folder or a
        // lack of permission, would come back on each attempt.
        if (errno != EEXIST) {
            return std::unexpected(fileSystemError(errno, staging, "cannot make a staging file"));
        }
    }
    return std::unexpected(fileSystemError(EEXIST, folder, "cannot make a staging file"));
}

/// Flushes the staging file and renames it onto the source.
CryptoResult<void> replaceSource(const std::filesystem::path& staging, const std::filesystem::path& source)
{
    {
        // The content has to reach the disk before the rename; otherwise a crash could leave the
        // source's name on incomplete data. The inner block closes the descriptor before the
        // rename.
        auto file = FileDescriptor::open(staging, O_RDONLY | O_NOFOLLOW);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (auto synced = file->sync(); !synced) {
            return synced;
        }
    }
    if (::rename(staging.c_str(), source.c_str()) != 0) {
        return std::unexpected(fileSystemError(errno, source, "cannot replace the file"));
    }
    // The rename itself lasts once the folder is flushed; a failure here loses
    // nothing that was there before.
    if (auto folder = FileDescriptor::open(source.parent_path(), O_RDONLY | O_DIRECTORY)) {
        (void)folder->sync();
    }
    return {};
}

} // namespace

// The session has to be initialised before the key pair type and the decryptor, which take copies
// of it. That order follows the members' declarations in the class, not this list.
KvCryptoManager::KvCryptoManager()
    : session_(KvSession::acquire())
    , infoType_(std::make_shared<KvCryptoFileInfoType>(), std::make_shared<KvCryptoDirectoryInfoType>())
    , keyPairType_(std::make_shared<KvKeyPairType>(session_))
    , creationType_(std::make_shared<KvCryptoCreationInfoFileType>(), std::make_shared<KvCryptoCreationInfoDirectoryType>())
    , decryptorType_(std::make_shared<KvDecryptor>(session_))
{
}

KvCryptoManager::~KvCryptoManager() = default;

common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> KvCryptoManager::decrypt(
    const std::string& name, const CryptoItemInfoType& type, std::optional<std::vector<std::uint8_t>> overflowData,
    const CryptoDirectoryInfo& parent) const
{
    const auto parentKey = parent.key();
    const KvKey* const key = parentKey ? loadedKvKey(*parentKey) : nullptr;
    if (key == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // Only names of the data type carry an item name to decrypt; other kinds are refused as an
    // invalid path.
    if (CryptoConstants::fileType(name) != CryptoConstants::FileType::data) {
        return std::unexpected(CryptoError::invalidFilePath(name));
    }
    // The overflow data is needed here for the name and again at the end, where it is moved into
    // the information.
    auto plainName = CryptDirectoryItemHelper::decrypt(name, overflowData, *key);
    if (!plainName) {
        return std::unexpected(plainName.error());
    }
    if (dynamic_cast<const KvCryptoDirectoryInfoType*>(&type) == nullptr
        && dynamic_cast<const KvCryptoFileInfoType*>(&type) == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // The item's own key lies in its key file: until it is read the
    // information holds a placeholder that refuses every use.
    return type.make(std::move(*plainName), name, KvKey::notLoaded(), std::move(overflowData));
}

common::Result<std::string, CryptoError> KvCryptoManager::overflowFileName(const std::string& name) const
{
    const auto encrypted = KvString::make(name);
    if (!encrypted) {
        return std::unexpected(CryptoError::unwrapping());
    }
    return libraryText<209>([&](std::size_t* size, char* output) {
        return kvcrypt_get_overflow_file_name(encrypted->pointer(), size, output);
    });
}

// An error returned from here means that the encryption was not started and `completion` won't be
// called. Once started, the outcome arrives through `completion` alone.
common::Result<void, CryptoError> KvCryptoManager::encryptFile(const std::filesystem::path& url,
                                                               std::shared_ptr<Key> key, std::uint64_t chunkSize,
                                                               Processed processed, Completion completion) const
{
    // The key is checked before the staging file is made, so a refusal leaves no file behind.
    auto fileKey = std::dynamic_pointer_cast<const KvKey>(key);
    if (!fileKey || !fileKey->isLoaded()) {
        return std::unexpected(CryptoError::unwrapping());
    }
    auto staging = makeStagingFile(url);
    if (!staging) {
        return std::unexpected(staging.error());
    }
    Encryptor::encrypt(url, *staging, std::move(fileKey), chunkSize, std::move(processed),
                       [url, staging = *staging, completion = std::move(completion)](CryptoResult<void> outcome) {
                           // A failed replacement takes over the outcome and so shares the
                           // clean-up below. `replaceSource` reports no error after its rename, so
                           // the unlink can't run once the staging file has become the source.
                           if (outcome) {
                               outcome = replaceSource(staging, url);
                           }
                           if (!outcome) {
                               ::unlink(staging.c_str());
                           }
                           completion(std::move(outcome));
                       },
                       CallbackQueue::ofCaller(), session_);
    return {};
}

common::Result<std::shared_ptr<CryptoCreationInfoFile>, CryptoError> KvCryptoManager::newFileInfo(
    const std::string& decryptedName, const Key& parentDirectoryKey) const
{
    return creationType_.file->newFileInfo(decryptedName, parentDirectoryKey);
}

} // namespace korvana::crypto
