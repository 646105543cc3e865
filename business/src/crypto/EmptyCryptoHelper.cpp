/*
 * Fills the crypto helper's place where no crypto implementation is set up. Key import and export,
 * encryption, decryption and the fetching of crypto information all end at once in a "not set up"
 * error, without reading their arguments. The key pair and directory info types report it as a
 * `crypto::CryptoError`, the helper itself as a `BusinessError`, each through its own small
 * template. What still works needs no cryptography: building a directory info from ready parts,
 * recognising root directory names and handing out an applicator.
 */
#include "CryptoGlue.h"

#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/crypto/EmptyCryptoHelper.h>

namespace korvana::business {

namespace {

// `T` appears only in the return type, so it can't be deduced and each caller has to name it. The
// `std::unexpected` converts to a `Result` of whatever success type was named, `void` included.
template <class T>
common::Result<T, crypto::CryptoError> notSetUp()
{
    return std::unexpected(cryptoglue::notSetUpCryptoError());
}

// Counterpart of `notSetUp` for methods that answer with a `BusinessError`. The two can't be
// merged into one return type, because the interfaces they serve fix different error types.
template <class T>
common::Result<T, BusinessError> notSetUpHere()
{
    return std::unexpected(cryptoNotSetUp());
}

} // namespace

// The arguments are unnamed and unread, so damaged key data and good key data end in the same
// error. A caller can't conclude from it that the data or the string was wrong.
common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> EmptyKeyPairType::importPrivate(
    std::span<const std::uint8_t>, const std::string&) const
{
    return notSetUp<std::shared_ptr<crypto::KeyPair>>();
}

common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> EmptyKeyPairType::importPlainPrivate(
    std::span<const std::uint8_t>) const
{
    return notSetUp<std::shared_ptr<crypto::KeyPair>>();
}

common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> EmptyKeyPairType::generate() const
{
    return notSetUp<std::shared_ptr<crypto::KeyPair>>();
}

common::Result<std::vector<std::uint8_t>, crypto::CryptoError> EmptyKeyPair::exportPrivate(const std::string&) const
{
    return notSetUp<std::vector<std::uint8_t>>();
}

common::Result<std::vector<std::uint8_t>, crypto::CryptoError> EmptyKeyPair::exportPlainPrivate() const
{
    return notSetUp<std::vector<std::uint8_t>>();
}

common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError> EmptyKeyPair::newRootDirectory(
    const std::string&, const std::string&) const
{
    return notSetUp<std::shared_ptr<crypto::CryptoCreationInfo>>();
}

// Stores the four parts as they come, with no check that the names belong together or that `key`
// is set. Each member is moved from its own parameter, so the order of initialisation doesn't
// matter.
EmptyCryptoDirectoryInfo::EmptyCryptoDirectoryInfo(std::string decryptedName, std::string encryptedName,
                                                   std::shared_ptr<crypto::Key> key,
                                                   std::optional<std::vector<std::uint8_t>> overflowData)
    : decryptedName_(std::move(decryptedName))
    , encryptedName_(std::move(encryptedName))
    , overflowData_(std::move(overflowData))
    , key_(std::move(key))
{
}

// Fails before anything is changed: `key_` keeps the value it got in the constructor.
common::Result<void, crypto::CryptoError> EmptyCryptoDirectoryInfo::resetKey(std::span<const std::uint8_t>,
                                                                             const crypto::Key&)
{
    return notSetUp<void>();
}

common::Result<std::shared_ptr<crypto::AdditionalCryptoFileNameInfo>, crypto::CryptoError>
EmptyCryptoDirectoryInfo::additionalCryptoFileNameInfo(const crypto::CryptoDirectoryInfo&) const
{
    return notSetUp<std::shared_ptr<crypto::AdditionalCryptoFileNameInfo>>();
}

common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError>
EmptyCryptoDirectoryInfo::newSubDirectory(const std::string&) const
{
    return notSetUp<std::shared_ptr<crypto::CryptoCreationInfo>>();
}

// Both ends have to match, and case counts. The prefix has 9 characters and the suffix 2, and they
// can't overlap, so the shortest name accepted is the 11 characters of `D_KvTLRN_.c`.
// `D_KvTLRN_ab.c` passes, while `D_KvTLRN_ab` fails for want of the suffix.
bool EmptyCryptoDirectoryInfoType::isRootDirectoryName(std::string_view name) noexcept
{
    return name.starts_with("D_KvTLRN_") && name.ends_with(".c");
}

common::Result<std::string, crypto::CryptoError> EmptyCryptoDirectoryInfoType::topLevelDirectoryKeyName(
    const std::string&) const
{
    return notSetUp<std::string>();
}

common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, crypto::CryptoError>
EmptyCryptoDirectoryInfoType::topLevelDirectoryInfo(const std::string&, const crypto::KeyPair&,
                                                    std::span<const std::uint8_t>) const
{
    return notSetUp<std::shared_ptr<crypto::CryptoDirectoryInfo>>();
}

// Succeeds even without a crypto setup, as it only wraps parts the caller already has. The object
// it returns still answers `resetKey` and `newSubDirectory` with the "not set up" error.
std::shared_ptr<crypto::CryptoItemInfo> EmptyCryptoDirectoryInfoType::make(
    std::string decryptedName, std::string encryptedName, std::shared_ptr<crypto::Key> key,
    std::optional<std::vector<std::uint8_t>> overflowData) const
{
    return std::make_shared<EmptyCryptoDirectoryInfo>(std::move(decryptedName), std::move(encryptedName),
                                                      std::move(key), std::move(overflowData));
}

// Would have to open the key data first, so it fails, unlike `make`, which is given a finished
// key.
common::Result<std::shared_ptr<crypto::CryptoItemInfo>, crypto::CryptoError>
EmptyCryptoDirectoryInfoType::makeFromKeyData(std::span<const std::uint8_t>, std::string, std::string,
                                              std::optional<std::vector<std::uint8_t>>,
                                              const crypto::CryptoDirectoryInfo&) const
{
    return notSetUp<std::shared_ptr<crypto::CryptoItemInfo>>();
}

// The two info types are separate objects of the same class. Chunk sizes of 0 do here because no
// method below calculates with them: `decrypt` and `downloadRange` fail first.
EmptyCryptoHelper::EmptyCryptoHelper()
    : EmptyCryptoHelper(std::make_shared<EmptyKeyPairType>(),
                        InfoTypes(std::make_shared<EmptyCryptoDirectoryInfoType>(),
                                  std::make_shared<EmptyCryptoDirectoryInfoType>()),
                        0, 0)
{
}

// Takes the parts unchecked. A missing directory type is tolerated, as `isRootDirectory` tests for
// it before use.
EmptyCryptoHelper::EmptyCryptoHelper(std::shared_ptr<crypto::KeyPairType> keyPairType, InfoTypes infoType,
                                     std::uint64_t decryptionChunkSize, std::uint64_t encryptionChunkSize)
    : keyPairType_(std::move(keyPairType))
    , infoType_(std::move(infoType))
    , decryptionChunkSize_(decryptionChunkSize)
    , encryptionChunkSize_(encryptionChunkSize)
{
}

// Each call makes a new queue, so work given to two applicators from here isn't serialised between
// them. Keep one applicator where that order matters.
KorvanaCryptoApplicator EmptyCryptoHelper::applicator() const
{
    return KorvanaCryptoApplicator(KorvanaCryptoApplicator::makeQueue());
}

common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, BusinessError> EmptyCryptoHelper::cryptoCreationInfo(
    const std::string&, std::shared_ptr<crypto::Key>, const crypto::Key&, bool) const
{
    return notSetUpHere<std::shared_ptr<crypto::CryptoCreationInfo>>();
}

// The completion runs on the calling thread before this method returns, and the queue passed in
// isn't used. A caller must therefore not hold a lock that its completion also takes.
// `KorvanaCryptoApplicator` calls this from its own queue, so its completion runs there all the
// same.
void EmptyCryptoHelper::fetchCryptoInfo(const std::shared_ptr<InternalBasicItem>&,
                                        const std::vector<DirectoryItemSibling>&, const std::shared_ptr<User>&,
                                        const std::shared_ptr<platform::DispatchQueue>&,
                                        CryptoInfoCompletion completion) const
{
    completion(std::unexpected(cryptoNotSetUp()));
}

// The failure comes back only as the return value; neither callback is called. A caller has to
// check the result before it waits for the completion.
common::Result<void, BusinessError> EmptyCryptoHelper::encryptFile(const std::filesystem::path&,
                                                                   std::shared_ptr<crypto::Key>, std::uint64_t,
                                                                   crypto::CryptoManager::Processed,
                                                                   crypto::CryptoManager::Completion) const
{
    return notSetUpHere<void>();
}

common::Result<std::vector<std::uint8_t>, BusinessError> EmptyCryptoHelper::decrypt(std::span<const std::uint8_t>,
                                                                                    crypto::ChunkOffset, std::uint64_t,
                                                                                    const crypto::Key&) const
{
    return notSetUpHere<std::vector<std::uint8_t>>();
}

// A stream read of at least one byte asks for this range before it fetches anything, so with this
// helper it ends in this error and no download starts.
common::Result<crypto::ClosedByteRange, BusinessError> EmptyCryptoHelper::downloadRange(crypto::ChunkOffset,
                                                                                        std::uint64_t) const
{
    return notSetUpHere<crypto::ClosedByteRange>();
}

// As with `encryptFile`, the completion isn't called, and there is no cancel handle to keep.
common::Result<std::shared_ptr<crypto::DecryptionCancel>, BusinessError> EmptyCryptoHelper::decryptedData(
    const std::filesystem::path&, std::shared_ptr<crypto::CryptoItemInfo>, crypto::ChunkOffset,
    crypto::Decryptor::Processed, crypto::Decryptor::Completion) const
{
    return notSetUpHere<std::shared_ptr<crypto::DecryptionCancel>>();
}

// The null test has to come first. Without a directory type no name counts as a root directory.
bool EmptyCryptoHelper::isRootDirectory(const std::string& name) const
{
    return infoType_.directory && infoType_.directory->isRootDirectory(name);
}

common::Result<std::shared_ptr<crypto::CryptoCreationInfoFile>, BusinessError> EmptyCryptoHelper::newFileInfo(
    const std::string&, const crypto::Key&) const
{
    return notSetUpHere<std::shared_ptr<crypto::CryptoCreationInfoFile>>();
}

common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError> EmptyCryptoHelper::topLevelDirectoryInfo(
    const std::string&, const crypto::KeyPair&, std::span<const std::uint8_t>) const
{
    return notSetUpHere<std::shared_ptr<crypto::CryptoDirectoryInfo>>();
}

common::Result<std::string, BusinessError> EmptyCryptoHelper::topLevelDirectoryKeyName(const std::string&) const
{
    return notSetUpHere<std::string>();
}

} // namespace korvana::business
