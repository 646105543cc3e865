#pragma once

#include <KorvanaBusiness/crypto/CryptoItemInfoOption.h>

#include <memory>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::business {

class KorvanaDirectory;
class KorvanaFile;
struct DirectoryItemSibling;
struct ItemContext;

/// Attaches crypto information to the directories and files built from
/// server listings. For an encrypted item it takes information it is handed,
/// or the cache's while the item's server hashes are unchanged, or has the
/// crypto helper fetch it from the server. Directories that cannot be
/// decrypted get an error; key and overflow files are flagged as hidden
/// companion files.
///
/// The work runs on `applyCryptoQueue` ("CryptoApplicator", serial), where
/// the lookups' server answers arrive too. `synchronouslyApplyCrypto` blocks
/// its caller until the item is settled: it must never be called on that
/// queue nor on the main queue (an assertion); the REST client's time-out
/// ends a lookup whose server hangs.
class KorvanaCryptoApplicator {
public:
    explicit KorvanaCryptoApplicator(std::shared_ptr<platform::DispatchQueue> applyCryptoQueue);

    /// A new serial queue labelled "CryptoApplicator", quality of service
    /// user-initiated.
    static std::shared_ptr<platform::DispatchQueue> makeQueue();

    const std::shared_ptr<platform::DispatchQueue>& applyCryptoQueue() const noexcept { return applyCryptoQueue_; }

    /// Settles the directory's crypto information by `option`. `context`
    /// gives the signed-in user, the cache and the crypto helper.
    void synchronouslyApplyCrypto(const std::shared_ptr<KorvanaDirectory>& directory,
                                  const CryptoItemInfoOption& option, const std::vector<DirectoryItemSibling>& siblings,
                                  const ItemContext& context) const;
    /// The same for a file.
    void synchronouslyApplyCrypto(const std::shared_ptr<KorvanaFile>& file, const CryptoItemInfoOption& option,
                                  const std::vector<DirectoryItemSibling>& siblings, const ItemContext& context) const;

private:
    std::shared_ptr<platform::DispatchQueue> applyCryptoQueue_;
};

} // namespace korvana::business
