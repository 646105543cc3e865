/*
 * Fetches a file's content into an existing destination file and, when the file is encrypted,
 * passes the download on to be decrypted. Whatever is needed is checked before the request starts,
 * so a missing service reaches the completion without any network traffic.
 */
#include <KorvanaBusiness/crypto/KvDecryptedContentSource.h>

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/crypto/KvCryptoFileHelper.h>

namespace korvana::business {

void KvDecryptedContentSource::writeDecryptedContent(
    const std::shared_ptr<KorvanaFile>& file, const std::filesystem::path& destination,
    std::function<void(common::Result<void, BusinessError>)> completion)
{
    const auto services = file->services();
    if (!services || !services->apiFacade) {
        completion(std::unexpected(missingService("API facade")));
        return;
    }
    // Both stay null for a plain file. The download callback later looks at info alone to tell a
    // plain file from an encrypted one.
    std::shared_ptr<const CryptoHelper> cryptoHelper;
    std::shared_ptr<crypto::CryptoItemInfo> info;
    if (file->isEncrypted()) {
        cryptoHelper = services->cryptoHelper;
        info = file->cryptoItemInfo();
        // Refused before downloading, so the destination never receives content that could not be
        // decrypted. If both are missing, the crypto helper is the one named.
        if (!cryptoHelper || !info) {
            completion(std::unexpected(missingService(!cryptoHelper ? "crypto helper" : "crypto information")));
            return;
        }
    }
    APIFacadeCommonParameter parameter{file->queryParameters(), KorvanaDispatchQueue::businessProcessingQueue(),
                                       file->accessTokenScope()};
    // Written into the existing file, which keeps its private mode.
    services->apiFacade->downloadFileInPlace(
        destination, std::move(parameter), nullptr,
        [cryptoHelper, info, completion = std::move(completion)](BusinessResult<api::FileURL> downloaded) mutable {
            if (!downloaded) {
                completion(std::unexpected(downloaded.error()));
                return;
            }
            if (!info) {
                completion({});
                return;
            }
            // From here decryptFile owns the completion and reports the final result.
            KvCryptoFileHelper::decryptFile(*downloaded, std::move(cryptoHelper), std::move(info),
                                            std::move(completion));
        });
}

} // namespace korvana::business
