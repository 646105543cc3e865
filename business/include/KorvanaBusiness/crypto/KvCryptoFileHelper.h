#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/ItemServices.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvana::crypto {
class CryptoItemInfo;
}

namespace korvana::business {

class CryptoHelper;

/// Where the companion files of an encrypted file lie, and the decryption of
/// a downloaded encrypted file in place. Holds no state.
class KvCryptoFileHelper final : public CryptoFileHelper {
public:
    /// The server paths of the file's key file and, when its stored name
    /// needs one, its overflow file (key file first), in the parent's
    /// folder. Empty for a plain file and for a file whose companions cannot
    /// be named (no parent, no crypto information on it or its parent, a
    /// parent without path): each such case writes one line on the crypto
    /// channel that names the file by identifier and name only.
    std::vector<std::string> additionalEncryptionFilePaths(const KorvanaFile& file) const override;

    /// Decrypts the downloaded encrypted file at `url` in place with the key
    /// of `cryptoItemInfo`, in chunks of the helper's decryption size. The
    /// plain content is written to `url` + ".decrypted", created new with
    /// mode 0600 (never through a symbolic link), and renamed over `url` in
    /// one step once the decryption succeeded: `url` holds either the
    /// download or the whole plain content, never neither. On any failure
    /// the download is left as it was and the ".decrypted" file is removed.
    /// The completion runs exactly once, on the main queue.
    static void decryptFile(const std::filesystem::path& url, std::shared_ptr<const CryptoHelper> cryptoHelper,
                            std::shared_ptr<crypto::CryptoItemInfo> cryptoItemInfo,
                            std::function<void(common::Result<void, BusinessError>)> completion);
};

} // namespace korvana::business
