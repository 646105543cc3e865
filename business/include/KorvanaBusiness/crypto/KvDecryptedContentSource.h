#pragma once

#include <KorvanaBusiness/ItemServices.h>

namespace korvana::business {

/// The plain content of a file in the user's storage, as the encryption glue
/// makes it: the stored bytes are downloaded straight into the destination
/// and, for an encrypted file, decrypted there in place with the file's key
/// through its services' crypto helper. A plain file's content is written as
/// stored. Holds no state; everything comes from the file's services.
class KvDecryptedContentSource final : public DecryptedContentSource {
public:
    /// Fails with `dependency` without an API facade, or without a crypto
    /// helper or crypto information for an encrypted file; download and
    /// decryption errors as they are. On a failure the destination may hold
    /// the encrypted download, never part of the plain content.
    void writeDecryptedContent(const std::shared_ptr<KorvanaFile>& file, const std::filesystem::path& destination,
                               std::function<void(common::Result<void, BusinessError>)> completion) override;
};

} // namespace korvana::business
