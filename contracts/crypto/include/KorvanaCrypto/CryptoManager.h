#pragma once

#include <KorvanaCrypto/CryptoCreationInfoFile.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoError.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/CryptoTypeContainer.h>
#include <KorvanaCrypto/Decryptor.h>
#include <KorvanaCrypto/Key.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::crypto {

/// The entry point of client-side encryption. The application creates the
/// implementation's manager and hands it to the business layer, which reaches
/// every other concrete type only through the factories handed out here.
class CryptoManager {
public:
    /// The item-information types: for files and for directories.
    using InfoTypes = CryptoTypeContainer<std::shared_ptr<CryptoItemInfoType>, std::shared_ptr<CryptoDirectoryInfoType>>;
    /// The creation-information types: for files and for directories.
    using CreationTypes =
        CryptoTypeContainer<std::shared_ptr<CryptoCreationInfoFileType>, std::shared_ptr<CryptoCreationInfoType>>;

    /// Receives each encrypted chunk with the offset of its plain content in
    /// the file.
    using Processed = std::function<void(std::vector<std::uint8_t> data, std::uint64_t offset)>;
    /// Called once when the encryption ends: success or the error.
    using Completion = std::function<void(common::Result<void, CryptoError> result)>;

    virtual ~CryptoManager();

    virtual InfoTypes infoType() const = 0;
    virtual std::shared_ptr<KeyPairType> keyPairType() const = 0;
    virtual CreationTypes creationType() const = 0;
    virtual std::shared_ptr<Decryptor> decryptorType() const = 0;

    /// The item information, with its plain name, of the item stored as
    /// `name` in the directory `parent`, built with `type`. `overflowData` is
    /// the content of the item's overflow file, if it has one.
    virtual common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> decrypt(
        const std::string& name, const CryptoItemInfoType& type, std::optional<std::vector<std::uint8_t>> overflowData,
        const CryptoDirectoryInfo& parent) const = 0;

    /// The name of the overflow file that belongs to the stored name `name`.
    virtual common::Result<std::string, CryptoError> overflowFileName(const std::string& name) const = 0;

    /// Encrypts the plain file at `url` with `key` in chunks of `chunkSize`
    /// plain bytes. Returns at once; the work continues on threads of the
    /// implementation, which call `processed` (when set) for each chunk and
    /// `completion` once at the end. Fails at once when the encryption cannot
    /// start; `completion` is then never called.
    virtual common::Result<void, CryptoError> encryptFile(const std::filesystem::path& url, std::shared_ptr<Key> key,
                                                          std::uint64_t chunkSize, Processed processed,
                                                          Completion completion) const = 0;

    /// The creation information of a new file named `decryptedName` with a new
    /// key, in the directory whose key is `parentDirectoryKey`.
    virtual common::Result<std::shared_ptr<CryptoCreationInfoFile>, CryptoError> newFileInfo(
        const std::string& decryptedName, const Key& parentDirectoryKey) const = 0;

protected:
    CryptoManager() = default;
    CryptoManager(const CryptoManager&) = default;
    CryptoManager& operator=(const CryptoManager&) = default;
};

} // namespace korvana::crypto
