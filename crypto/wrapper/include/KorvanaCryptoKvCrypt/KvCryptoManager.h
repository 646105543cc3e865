#pragma once

#include <KorvanaCrypto/CryptoManager.h>

#include <memory>

namespace korvana::crypto {

class KvSession;

/// The crypto manager on the encryption library `kvcrypt`: the application
/// makes one and hands it to the business layer.
///
/// The library's session runs while any manager lives (a second manager shares
/// it) and while work a manager queued still runs: it finishes after the last.
///
/// `encryptFile` encrypts the file in place: the encrypted form is written to a
/// new private file beside the source, flushed, and renamed onto the source
/// only once every chunk has been written. On any failure the source is left
/// as it was and the staging file is removed; nothing else is created.
class KvCryptoManager final : public CryptoManager {
public:
    KvCryptoManager();
    ~KvCryptoManager() override;
    KvCryptoManager(const KvCryptoManager&) = delete;
    KvCryptoManager& operator=(const KvCryptoManager&) = delete;

    InfoTypes infoType() const override { return infoType_; }
    std::shared_ptr<KeyPairType> keyPairType() const override { return keyPairType_; }
    CreationTypes creationType() const override { return creationType_; }
    std::shared_ptr<Decryptor> decryptorType() const override { return decryptorType_; }

    /// The information of the item stored as `name` in `parent`. Its key is a
    /// placeholder that refuses every use until `resetKey` installs the key
    /// from the item's key file.
    common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> decrypt(
        const std::string& name, const CryptoItemInfoType& type, std::optional<std::vector<std::uint8_t>> overflowData,
        const CryptoDirectoryInfo& parent) const override;

    common::Result<std::string, CryptoError> overflowFileName(const std::string& name) const override;

    /// `processed` and `completion` run on the operation queue that runs the
    /// caller, or on the main queue when none does. Fails at once, touching
    /// nothing, when the key is not a loaded key of this implementation or the
    /// staging file cannot be made.
    common::Result<void, CryptoError> encryptFile(const std::filesystem::path& url, std::shared_ptr<Key> key,
                                                  std::uint64_t chunkSize, Processed processed,
                                                  Completion completion) const override;

    common::Result<std::shared_ptr<CryptoCreationInfoFile>, CryptoError> newFileInfo(
        const std::string& decryptedName, const Key& parentDirectoryKey) const override;

private:
    std::shared_ptr<KvSession> session_;
    InfoTypes infoType_;
    std::shared_ptr<KeyPairType> keyPairType_;
    CreationTypes creationType_;
    std::shared_ptr<Decryptor> decryptorType_;
};

} // namespace korvana::crypto
