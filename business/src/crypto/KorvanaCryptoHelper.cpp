/*
 * Finds the crypto information of encrypted items and passes encryption and decryption calls on to
 * a crypto manager, with errors turned into the business layer's type. A fetch takes one of two
 * routes: for the root directory the user's key pair opens the key data, for other items the
 * parent's information decrypts the name and opens the key file. A parent therefore has to be
 * resolved before its children. Downloads continue in closures that own what they still need, and
 * a failure that ends a lookup is converted, logged and handed to the completion in one place.
 */
#include "CryptoGlue.h"

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>

#include <nlohmann/json.hpp>

#include <source_location>

namespace korvana::business {

namespace {

using InfoResult = CryptoHelper::CryptoInfoResult;
using InfoCompletion = CryptoHelper::CryptoInfoCompletion;
using TopLevelInfoCompletion =
    std::function<void(common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError>)>;
using DataCompletion = std::function<void(common::Result<api::Bytes, BusinessError>)>;

/// Key and overflow files hold a key or the rest of a name: a few hundred
/// bytes. Anything beyond this bound never reaches the crypto manager.
constexpr std::size_t companionFileSizeLimit = 64 * 1024;

/// Listings name their siblings in log lines and messages; a long listing is
/// cut after this many.
constexpr std::size_t describedSiblingLimit = 32;

// Gives "[(id, name), (id, name)]", or "[]" for an empty list.
std::string describeSiblings(const std::vector<DirectoryItemSibling>& siblings)
{
    std::string text = "[";
    for (std::size_t index = 0; index < siblings.size(); ++index) {
        // Tested before an entry is written, so 32 siblings are listed in full. With 40, indexes 0
        // to 31 are written, and index 32 adds ", … 8 more" and ends the loop.
        if (index == describedSiblingLimit) {
            text += ", … " + std::to_string(siblings.size() - index) + " more";
            break;
        }
        // The explicit std::string makes this a string concatenation; without it the separator and
        // the bracket would be two character pointers, which cannot be added.
        text += (index == 0 ? "" : ", ") + std::string("(") + siblings[index].identifier.value + ", " +
                siblings[index].name + ")";
    }
    return text + "]";
}

// Puts single slashes between components and none in front: "a" and "b" give "a/b", an empty list
// gives "". The separator depends on the text so far rather than on the index, so a leading empty
// component adds no slash.
std::string joinedPath(const std::vector<std::string>& components)
{
    std::string path;
    for (const auto& component : components) {
        path += (path.empty() ? "" : "/") + component;
    }
    return path;
}

/// Turns `error` into the business error of the item's token scope, logs it
/// with the failing step's place and hands it to the completion.
template <class Completion>
void forwardFailure(const InternalBasicItem& item, const BusinessError& error, const Completion& completion,
                    std::source_location where = std::source_location::current())
{
    // The log line and the completion get this same converted error. The default argument `where`
    // is evaluated at each call, which is why the logged place is that of the caller; a helper
    // wrapped around this function would have to pass its own caller's place on.
    const auto failure = BusinessError::from(AnyError(error), item.accessTokenScope().apiScope());
    // The line carries the failing step's place.
    BusinessLog::channel(BusinessLogChannel::crypto).warning(failure.description(), where);
    // This uses up the one answer the caller is owed, so call sites return right after forwarding
    // a failure; going on would call the completion a second time.
    completion(std::unexpected(failure));
}

/// Where a companion file named `name` of `item` is downloaded from: its
/// sibling entry, else (for a directory) its path inside the directory.
std::optional<api::JSONObject> companionFileParameters(const InternalBasicItem& item,
                                                       const std::vector<DirectoryItemSibling>& siblings,
                                                       const std::string& name)
{
    // A listed sibling wins over the computed path, for directories too, and is addressed by its
    // identifier instead of its name.
    if (const auto* sibling = itemWithName(siblings, name)) {
        return api::JSONObject{{"pid", sibling->identifier.value}};
    }
    if (const auto* directory = dynamic_cast<const KorvanaDirectory*>(&item)) {
        return api::JSONObject{{"path", joinedPath(directory->cryptoFilePathComponents(name))}};
    }
    // An item that is no directory has no path to fall back on. The callers read this differently:
    // the overflow lookup goes on without the file, while the key lookup fails.
    return std::nullopt;
}

} // namespace

KorvanaCryptoHelper::KorvanaCryptoHelper(std::shared_ptr<crypto::CryptoManager> cryptoManager,
                                         std::shared_ptr<APIFacade> apiFacade, KvCryptoConfig cryptoConfig)
    : cryptoManager_(std::move(cryptoManager))
    , apiFacade_(std::move(apiFacade))
    , cryptoConfig_(cryptoConfig)
    , applicator_(KorvanaCryptoApplicator::makeQueue())
{
}

// KorvanaCryptoKey::generate takes its key-pair type from here when it is given a component
// provider.
std::shared_ptr<crypto::KeyPairType> KorvanaCryptoHelper::keyPairType() const
{
    return cryptoManager_->keyPairType();
}

CryptoHelper::InfoTypes KorvanaCryptoHelper::infoType() const
{
    return cryptoManager_->infoType();
}

std::uint64_t KorvanaCryptoHelper::decryptionChunkSize() const
{
    // Depends on nothing but the configuration given to the constructor. KvCryptoFileHelper builds
    // its chunk offset from this value.
    return cryptoConfig_ == KvCryptoConfig::fileProvider ? fileProviderChunkSize : standardChunkSize;
}

std::uint64_t KorvanaCryptoHelper::encryptionChunkSize() const
{
    // Delegates so that both directions share one size: a change to the decryption size changes
    // this one too.
    return decryptionChunkSize();
}

common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, BusinessError> KorvanaCryptoHelper::cryptoCreationInfo(
    const std::string& decryptedName, std::shared_ptr<crypto::Key> itemKey, const crypto::Key& parentDirectoryKey,
    bool isDirectory) const
{
    // Kept in a local because `type` below is a reference to an object reached through it.
    const auto types = cryptoManager_->creationType();
    // The two branches have different static types; casting one to the base class lets the
    // conditional yield a base reference without copying either object.
    const crypto::CryptoCreationInfoType& type =
        isDirectory ? static_cast<const crypto::CryptoCreationInfoType&>(*types.directory) : *types.file;
    return cryptoglue::mapped(type.make(decryptedName, std::move(itemKey), parentDirectoryKey));
}

namespace {

/// The lookups of one crypto helper: they hold what they use by value, so a
/// lookup lives in the closures of its pending downloads only.
struct Lookup {
    std::shared_ptr<crypto::CryptoManager> cryptoManager;
    std::shared_ptr<APIFacade> apiFacade;
    std::shared_ptr<platform::DispatchQueue> queue;

    void download(const InternalBasicItem& item, api::JSONObject parameters, DataCompletion completion) const
    {
        // The request uses the item's own token scope, the one forwardFailure takes for converting
        // an error, so a failed download is reported in the scope it was made in.
        apiFacade->downloadFile(APIFacadeCommonParameter{std::move(parameters), queue, item.accessTokenScope()},
                                nullptr, std::move(completion));
    }

    /// Where the overflow file of `item`'s name is downloaded from; none when
    /// the name has none (a name short enough), so it is decrypted without.
    std::optional<api::JSONObject> overflowSource(const InternalBasicItem& item,
                                                  const std::vector<DirectoryItemSibling>& siblings) const
    {
        // There are two ways to get none: the manager names no overflow file for this name, or it
        // names one but the item is not a directory and the file is not among its siblings.
        const auto name = cryptoManager->overflowFileName(item.plainName().fullName);
        return name ? companionFileParameters(item, siblings, *name) : std::nullopt;
    }

    /// The item's crypto information from its name, decrypted with the
    /// overflow file's bytes when it has one, and its key file.
    void decryptedInfo(const std::shared_ptr<InternalBasicItem>& item, const std::vector<DirectoryItemSibling>& siblings,
                       std::optional<std::vector<std::uint8_t>> overflowFileData, InfoCompletion completion) const
    {
        // `type` below refers to an object reached through this local. childCryptoInfo uses the
        // reference only before it returns, to decrypt the name; its download closure must not
        // capture it.
        const auto types = cryptoManager->infoType();
        const crypto::CryptoItemInfoType& type = item->itemType() == BasicItemType::directory
                                                     ? static_cast<const crypto::CryptoItemInfoType&>(*types.directory)
                                                     : *types.file;
        childCryptoInfo(item, type, siblings, std::move(overflowFileData), std::move(completion));
    }

    // Works in two halves. Before the download it decrypts the name and derives the key file's
    // name from the result; after it, the downloaded bytes and the parent's key give the item its
    // key. `siblings` and `type` are borrowed references and belong to the first half alone.
    void childCryptoInfo(const std::shared_ptr<InternalBasicItem>& item, const crypto::CryptoItemInfoType& type,
                         const std::vector<DirectoryItemSibling>& siblings,
                         std::optional<std::vector<std::uint8_t>> overflowFileData, InfoCompletion completion) const
    {
        // A missing parent and a parent whose information has not been set end the same way: the
        // lookup fails at once and neither waits nor fetches the parent itself. Callers resolve
        // directories from the root downwards.
        const auto& parent = item->parentDirectory();
        const auto parentInfo = parent ? parent->cryptoItemInfo() : nullptr;
        if (!parentInfo) {
            forwardFailure(*item,
                           BusinessError::cryptoError("unwrapping error: directory.name: " + item->plainName().fullName),
                           completion);
            return;
        }
        // Comes before the key file because that file's name can only be asked of the information
        // created here.
        auto decrypted = cryptoManager->decrypt(item->plainName().fullName, type, std::move(overflowFileData), *parentInfo);
        if (!decrypted) {
            forwardFailure(*item, cryptoFailure(decrypted.error()), completion);
            return;
        }
        // The information is not ready for use yet: its key is set by resetKey in the closure
        // below. It must not reach the completion before that call has succeeded.
        auto info = std::move(*decrypted);
        // The companion names come from the item's and the parent's information together, so the
        // same item under another parent needs a new lookup.
        const auto names = info->additionalCryptoFileNameInfo(*parentInfo);
        if (!names) {
            forwardFailure(*item, cryptoFailure(names.error()), completion);
            return;
        }
        const auto keyFileName = (*names)->key();
        // For a file the key file has to be among the siblings passed in. A directory falls back
        // to a path inside itself, so an incomplete listing does not stop it here.
        auto parameters = companionFileParameters(*item, siblings, keyFileName);
        if (!parameters) {
            forwardFailure(*item,
                           BusinessError::cryptoError("key file " + keyFileName +
                                                      " not found in passed siblings: " + describeSiblings(siblings)),
                           completion);
            return;
        }
        // The shared pointers captured here keep the item, its unfinished information and the
        // parent's information alive until the download ends, even if the caller lets go of them.
        // The completion is moved in last, after the early failures above have had their use of
        // it.
        download(*item, std::move(*parameters),
                 [item, info, parentInfo, keyFileName,
                  completion = std::move(completion)](common::Result<api::Bytes, BusinessError> data) {
                     if (!data) {
                         forwardFailure(*item, data.error(), completion);
                         return;
                     }
                     // A key file of exactly 65536 bytes is accepted, one of 65537 is refused. The
                     // test stands before resetKey so that an oversized file is never parsed as a
                     // key.
                     if (data->size() > companionFileSizeLimit) {
                         forwardFailure(*item,
                                        BusinessError::cryptoError("key file " + keyFileName + " is larger than " +
                                                                   std::to_string(companionFileSizeLimit) + " bytes"),
                                        completion);
                         return;
                     }
                     // Read when the download has ended, not when it started. Parent information
                     // can exist without a key, so having `parentInfo` is not enough.
                     const auto parentKey = parentInfo->key();
                     if (!parentKey) {
                         forwardFailure(*item, cryptoFailure(crypto::CryptoError::unwrapping()), completion);
                         return;
                     }
                     // Changes `info` in place. If it fails, the completion gets the error and the
                     // information without its key is dropped with the closure.
                     if (auto reset = info->resetKey(*data, *parentKey); !reset) {
                         forwardFailure(*item, cryptoFailure(reset.error()), completion);
                         return;
                     }
                     completion(info);
                 });
    }

    // The root has no parent information, so the user's key pair takes the place of the parent
    // key. The caller must have found the item to be the root with isRootDirectory: that test is
    // true only when the manager has a directory type, which is dereferenced below without a
    // further check.
    void rootDirectoryInfo(const std::shared_ptr<KorvanaDirectory>& directory, const std::shared_ptr<User>& user,
                           TopLevelInfoCompletion completion) const
    {
        // Null for a missing user, for a key object that is not an InternalCryptoKey and for a key
        // that is not stored or cannot be loaded; the three share one error.
        auto keyPair = user ? keyPairOf(user->cryptoKey()) : nullptr;
        if (!keyPair) {
            forwardFailure(*directory, BusinessError::cryptoError("Error while trying to extract user key pair"),
                           completion);
            return;
        }
        const auto directoryType = cryptoManager->infoType().directory;
        // The key file's name is computed from the account identifier, so the user passed in
        // decides which key file is requested.
        const auto keyName = directoryType->topLevelDirectoryKeyName(user->accountId());
        if (!keyName) {
            forwardFailure(*directory, cryptoFailure(keyName.error()), completion);
            return;
        }
        // Asked for by path alone, as the root route is given no sibling list to search.
        download(*directory, api::JSONObject{{"path", joinedPath(directory->cryptoFilePathComponents(*keyName))}},
                 [directory, directoryType, keyPair = std::move(keyPair),
                  completion = std::move(completion)](common::Result<api::Bytes, BusinessError> data) {
                     if (!data) {
                         // The download error goes into the text of a new crypto error. Its own
                         // kind is not kept, so a caller cannot tell a network failure from others
                         // by kind here.
                         forwardFailure(*directory,
                                        BusinessError::cryptoError("root directory unwrapping error: " +
                                                                   data.error().description() +
                                                                   ", data: nil, cryptoItem: " +
                                                                   directory->plainName().fullName),
                                        completion);
                         return;
                     }
                     auto info = directoryType->topLevelDirectoryInfo(directory->plainName().fullName, *keyPair, *data);
                     if (info) {
                         completion(std::move(*info));
                         return;
                     }
                     // Null when the error did not come from the crypto library, hence the pointer
                     // test before the comparison. An OpenSSL error at this step is reported as a
                     // key mismatch, its own kind for callers; the rest go through the general
                     // mapping.
                     const auto* libraryError = info.error().kvCryptLibError();
                     forwardFailure(*directory,
                                    libraryError && *libraryError == crypto::KvCryptLibError::opensslError
                                        ? BusinessError::plain(BusinessError::Kind::cryptoKeyMatch)
                                        : cryptoFailure(info.error()),
                                    completion);
                 });
    }
};

} // namespace

// The completion can run before this call returns, for example when no overflow download is needed
// and the parent has no information. Callers must not hold a lock that the completion takes.
// `user` is read on the root route only.
void KorvanaCryptoHelper::fetchCryptoInfo(const std::shared_ptr<InternalBasicItem>& item,
                                          const std::vector<DirectoryItemSibling>& siblings,
                                          const std::shared_ptr<User>& user,
                                          const std::shared_ptr<platform::DispatchQueue>& queue,
                                          CryptoInfoCompletion completion) const
{
    const Lookup lookup{cryptoManager_, apiFacade_, queue};
    // Both conditions count: an item that is not a directory takes the child route even if its
    // name is that of the root.
    if (auto directory = std::dynamic_pointer_cast<KorvanaDirectory>(item);
        directory && isRootDirectory(item->plainName().fullName)) {
        lookup.rootDirectoryInfo(directory, user,
                                 [item, completion = std::move(completion)](
                                     common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError> info) {
                                     if (!info) {
                                         forwardFailure(*item, info.error(), completion);
                                         return;
                                     }
                                     // The two result types are unrelated templates although one
                                     // class derives from the other, so the pointer is converted
                                     // by hand and wrapped again.
                                     completion(std::shared_ptr<crypto::CryptoItemInfo>(std::move(*info)));
                                 });
        return;
    }
    // The overflow file comes first because the name cannot be decrypted in full without it, and
    // the key file's name depends on the decrypted result.
    auto overflow = lookup.overflowSource(*item, siblings);
    if (!overflow) {
        // Settled without a download: the siblings are read before this call
        // returns, so a long listing is not copied once per item.
        lookup.decryptedInfo(item, siblings, std::nullopt, std::move(completion));
        return;
    }
    // The siblings are copied here, unlike on the path above: the caller's vector may be gone when
    // the download ends, and the key file still has to be looked up in it. The lambda is mutable
    // so that it can move the completion on.
    lookup.download(*item, std::move(*overflow),
                    [lookup, item, siblings, completion = std::move(completion)](
                        common::Result<api::Bytes, BusinessError> data) mutable {
                        // A name without an overflow file fails the lookup and is
                        // decrypted without; so is an overflow file beyond the bound.
                        std::optional<std::vector<std::uint8_t>> overflowData;
                        // The size is read only if the download succeeded. A file of exactly 65536
                        // bytes is still used.
                        if (data && data->size() <= companionFileSizeLimit) {
                            overflowData = std::move(*data);
                        }
                        // Missing overflow bytes are not reported here. If the name needs them
                        // after all, decrypting it is the step that fails.
                        lookup.decryptedInfo(item, siblings, std::move(overflowData), std::move(completion));
                    });
}

common::Result<void, BusinessError> KorvanaCryptoHelper::encryptFile(const std::filesystem::path& url,
                                                                     std::shared_ptr<crypto::Key> key,
                                                                     std::uint64_t chunkSize,
                                                                     crypto::CryptoManager::Processed processed,
                                                                     crypto::CryptoManager::Completion completion) const
{
    // The returned result covers the call itself. Both callbacks go to the manager unchanged, so
    // an error given to `completion` has not been mapped to a business error.
    return cryptoglue::mapped(
        cryptoManager_->encryptFile(url, std::move(key), chunkSize, std::move(processed), std::move(completion)));
}

common::Result<std::vector<std::uint8_t>, BusinessError> KorvanaCryptoHelper::decrypt(
    std::span<const std::uint8_t> data, crypto::ChunkOffset chunkOffset, std::uint64_t encryptedFileSize,
    const crypto::Key& fileKey) const
{
    // The result is a new vector; decryptInto does the same work on a buffer the caller owns.
    // `encryptedFileSize` is the size of the whole file, not of `data`.
    return cryptoglue::mapped(cryptoManager_->decryptorType()->decrypt(data, chunkOffset, encryptedFileSize, fileKey));
}

common::Result<std::size_t, BusinessError> KorvanaCryptoHelper::decryptInto(
    std::span<const std::uint8_t> data, const crypto::ClosedByteRange&, crypto::ChunkOffset chunkOffset,
    std::uint64_t encryptedFileSize, const crypto::Key& fileKey, std::span<std::uint8_t> output) const
{
    // The implementation's decryptor gives exactly the range asked for.
    return cryptoglue::mapped(
        cryptoManager_->decryptorType()->decryptInto(data, chunkOffset, encryptedFileSize, fileKey, output));
}

namespace {

/// The implementation's decryption stream, its errors as the business layer
/// reports them.
class StreamedRangeDecryption final : public RangeDecryption {
public:
    // Takes ownership of a stream that must not be null, since the methods below dereference it
    // untested. rangeDecryption checks this before it creates the object.
    explicit StreamedRangeDecryption(std::unique_ptr<crypto::DecryptionStream> stream)
        : stream_(std::move(stream))
    {
    }

    std::uint64_t plainLength() const override { return stream_->plainLength(); }

    common::Result<std::size_t, BusinessError> take(std::span<const std::uint8_t> data,
                                                    std::span<std::uint8_t> output) override
    {
        return cryptoglue::mapped(stream_->take(data, output));
    }

private:
    // Const, so the stream can neither be replaced nor moved out and lives exactly as long as this
    // object.
    const std::unique_ptr<crypto::DecryptionStream> stream_;
};

} // namespace

common::Result<std::unique_ptr<RangeDecryption>, BusinessError> KorvanaCryptoHelper::rangeDecryption(
    const crypto::ClosedByteRange& dataRange, crypto::ChunkOffset chunkOffset, std::uint64_t encryptedFileSize,
    std::shared_ptr<const crypto::Key> fileKey) const
{
    // Has to come before the stream is requested, as the key is dereferenced for that call.
    if (!fileKey) {
        return std::unexpected(BusinessError::cryptoError("the file's crypto information has no key"));
    }
    auto stream = cryptoglue::mapped(
        cryptoManager_->decryptorType()->decryptionStream(chunkOffset, encryptedFileSize, *fileKey));
    // The answer has two layers: the result may hold an error, and a successful result may still
    // hold a null stream. Each is tested on its own.
    if (!stream) {
        return std::unexpected(std::move(stream.error()));
    }
    // No stream is not an error: the base class decrypts the range instead. The qualified name
    // calls its version directly; a plain virtual call would come back to this method without end.
    if (!*stream) {
        return CryptoHelper::rangeDecryption(dataRange, chunkOffset, encryptedFileSize, std::move(fileKey));
    }
    return std::make_unique<StreamedRangeDecryption>(std::move(*stream));
}

common::Result<crypto::ClosedByteRange, BusinessError> KorvanaCryptoHelper::downloadRange(
    crypto::ChunkOffset chunkOffset, std::uint64_t fileSize) const
{
    return cryptoglue::mapped(cryptoManager_->decryptorType()->downloadRange(chunkOffset, fileSize));
}

common::Result<std::shared_ptr<crypto::DecryptionCancel>, BusinessError> KorvanaCryptoHelper::decryptedData(
    const std::filesystem::path& url, std::shared_ptr<crypto::CryptoItemInfo> fileInfo, crypto::ChunkOffset chunkOffset,
    crypto::Decryptor::Processed processed, crypto::Decryptor::Completion completion) const
{
    // The returned handle cancels a decryption that has started. Errors reported later through
    // `completion` are still crypto errors, which KvCryptoFileHelper maps itself.
    return cryptoglue::mapped(cryptoManager_->decryptorType()->decryptedData(url, std::move(fileInfo), chunkOffset,
                                                                            std::move(processed),
                                                                            std::move(completion)));
}

bool KorvanaCryptoHelper::isRootDirectory(const std::string& name) const
{
    // Without a directory type no name counts as the root, so fetchCryptoInfo then takes the child
    // route.
    const auto directoryType = cryptoManager_->infoType().directory;
    return directoryType && directoryType->isRootDirectory(name);
}

common::Result<std::shared_ptr<crypto::CryptoCreationInfoFile>, BusinessError> KorvanaCryptoHelper::newFileInfo(
    const std::string& decryptedName, const crypto::Key& parentDirectoryKey) const
{
    // Takes no item key from the caller, unlike cryptoCreationInfo.
    return cryptoglue::mapped(cryptoManager_->newFileInfo(decryptedName, parentDirectoryKey));
}

common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError> KorvanaCryptoHelper::topLevelDirectoryInfo(
    const std::string& name, const crypto::KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const
{
    // The step rootDirectoryInfo performs after its download, for callers that already have the
    // key bytes.
    return cryptoglue::mapped(cryptoManager_->infoType().directory->topLevelDirectoryInfo(name, userKeyPair, keyData));
}

common::Result<std::string, BusinessError> KorvanaCryptoHelper::topLevelDirectoryKeyName(
    const std::string& accountId) const
{
    // Gives a bare file name. rootDirectoryInfo shows how it becomes a path, by way of the
    // directory's cryptoFilePathComponents.
    return cryptoglue::mapped(cryptoManager_->infoType().directory->topLevelDirectoryKeyName(accountId));
}

} // namespace korvana::business
