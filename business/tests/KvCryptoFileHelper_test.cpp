// The crypto file helper on the real crypto implementation: where the
// companion files of an encrypted file lie, and what a failed decryption in
// place leaves behind (the download as it was, no temporary file).

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>
#include <KorvanaBusiness/crypto/KvCryptoFileHelper.h>

#include <support/BusinessTestSupport.h>
#include <support/RealCrypto.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

namespace korvana::business {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The real helper, with a step of the test's own between the end of a
/// decryption and its completion (a change on disk a rename then meets).
class HookedDecryption final : public CryptoHelper {
public:
    // The hook must hold a callable, because it is called without a check and an empty
    // std::function throws. Calls other than decryptedData pass to the inner helper unchanged, so
    // a test built on this class still works with real keys and real encrypted data.
    HookedDecryption(std::shared_ptr<const CryptoHelper> inner, std::function<void()> beforeCompletion)
        : inner_(std::move(inner))
        , beforeCompletion_(std::move(beforeCompletion))
    {
    }
    std::shared_ptr<crypto::KeyPairType> keyPairType() const override { return inner_->keyPairType(); }
    KorvanaCryptoApplicator applicator() const override { return inner_->applicator(); }
    InfoTypes infoType() const override { return inner_->infoType(); }
    std::uint64_t decryptionChunkSize() const override { return inner_->decryptionChunkSize(); }
    std::uint64_t encryptionChunkSize() const override { return inner_->encryptionChunkSize(); }
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, BusinessError> cryptoCreationInfo(
        const std::string& name, std::shared_ptr<crypto::Key> key, const crypto::Key& parentKey,
        bool isDirectory) const override
    {
        return inner_->cryptoCreationInfo(name, std::move(key), parentKey, isDirectory);
    }
    void fetchCryptoInfo(const std::shared_ptr<InternalBasicItem>& item, const std::vector<DirectoryItemSibling>& siblings,
                         const std::shared_ptr<User>& user, const std::shared_ptr<platform::DispatchQueue>& queue,
                         CryptoInfoCompletion completion) const override
    {
        inner_->fetchCryptoInfo(item, siblings, user, queue, std::move(completion));
    }
    common::Result<void, BusinessError> encryptFile(const fs::path& url, std::shared_ptr<crypto::Key> key,
                                                    std::uint64_t chunkSize, crypto::CryptoManager::Processed processed,
                                                    crypto::CryptoManager::Completion completion) const override
    {
        return inner_->encryptFile(url, std::move(key), chunkSize, std::move(processed), std::move(completion));
    }
    common::Result<std::vector<std::uint8_t>, BusinessError> decrypt(std::span<const std::uint8_t> data,
                                                                    crypto::ChunkOffset chunkOffset,
                                                                    std::uint64_t encryptedFileSize,
                                                                    const crypto::Key& fileKey) const override
    {
        return inner_->decrypt(data, chunkOffset, encryptedFileSize, fileKey);
    }
    common::Result<crypto::ClosedByteRange, BusinessError> downloadRange(crypto::ChunkOffset chunkOffset,
                                                                        std::uint64_t fileSize) const override
    {
        return inner_->downloadRange(chunkOffset, fileSize);
    }
    common::Result<std::shared_ptr<crypto::DecryptionCancel>, BusinessError> decryptedData(
        const fs::path& url, std::shared_ptr<crypto::CryptoItemInfo> fileInfo, crypto::ChunkOffset chunkOffset,
        crypto::Decryptor::Processed processed, crypto::Decryptor::Completion completion) const override
    {
        // Only the completion is wrapped; progress reports and the returned cancel handle are the
        // inner helper's own. The lambda holds its own copies of the hook and the completion, so
        // it does not depend on this object still being alive when the decryption ends.
        return inner_->decryptedData(url, std::move(fileInfo), chunkOffset, std::move(processed),
                                     [hook = beforeCompletion_, completion = std::move(completion)](auto result) {
                                         // The hook must finish before the completion is called,
                                         // since the caller acts on the disk from there. It runs
                                         // on whichever thread the inner helper reports on, and
                                         // for failures as well as successes.
                                         hook();
                                         completion(std::move(result));
                                     });
    }
    bool isRootDirectory(const std::string& name) const override { return inner_->isRootDirectory(name); }
    common::Result<std::shared_ptr<crypto::CryptoCreationInfoFile>, BusinessError> newFileInfo(
        const std::string& name, const crypto::Key& parentKey) const override
    {
        return inner_->newFileInfo(name, parentKey);
    }
    common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError> topLevelDirectoryInfo(
        const std::string& name, const crypto::KeyPair& pair, std::span<const std::uint8_t> keyData) const override
    {
        return inner_->topLevelDirectoryInfo(name, pair, keyData);
    }
    common::Result<std::string, BusinessError> topLevelDirectoryKeyName(const std::string& accountId) const override
    {
        return inner_->topLevelDirectoryKeyName(accountId);
    }

private:
    std::shared_ptr<const CryptoHelper> inner_;
    std::function<void()> beforeCompletion_;
};

class CryptoFileHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() /
                 ("korvana-crypto-files-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run with the same process id would otherwise bring old
        // files, such as a stale temporary copy, into the test.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the root
        // information without checking it again.
        ASSERT_TRUE(vault.rootInfo);
        // The items made with this context and the helper below both rest on the vault's manager,
        // so the information set on an item and the code that reads it belong to the same crypto
        // implementation.
        context.cryptoDirectoryInfoType = vault.manager->infoType().directory;
        helper = std::make_shared<KorvanaCryptoHelper>(vault.manager, nullptr, KvCryptoConfig::standard);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::shared_ptr<KorvanaDirectory> vaultDirectory(std::optional<std::string> path) const
    {
        // The directory carries the encrypted name of the vault root, as its parent folder on the
        // server side of the path would show it; a path of nullopt is passed on as it is, which
        // one of the cases below relies on.
        auto directory = KorvanaDirectory::make(ItemIdentifier{"vault-id"}, nullptr, vault.root->encryptedName(),
                                                std::move(path), 3, KorvanaMetaData::directoryDefault(), context);
        // This is what sets the directory apart from the parent in the test on missing
        // information, which is otherwise made alike.
        directory->setCryptoItemInfo(vault.rootInfo);
        return directory;
    }

    /// A local encrypted copy of `plain` with the key of `file`.
    fs::path encryptedDownload(const std::vector<std::uint8_t>& plain, const crypto::CryptoCreationInfo& file) const
    {
        const auto path = folder / "download.bin";
        testing::writeBytes(path, plain);
        // An EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a path. The plain bytes are written first and then encrypted in place, so
        // the path returned holds only the encrypted form.
        EXPECT_TRUE(vault.encryptInPlace(path, file.key()));
        return path;
    }

    /// The one result of a decryption in place, and that no second follows.
    common::Result<void, BusinessError> decrypt(const fs::path& url, std::shared_ptr<const CryptoHelper> with,
                                                std::shared_ptr<crypto::CryptoItemInfo> info)
    {
        // Results are collected in a vector rather than a single slot, so that a completion called
        // twice shows as a count of two instead of overwriting the first result.
        std::vector<common::Result<void, BusinessError>> results;
        KvCryptoFileHelper::decryptFile(url, std::move(with), std::move(info),
                                        [&](common::Result<void, BusinessError> result) { results.push_back(result); });
        // The wait runs the main loop instead of blocking, because work queued on the main queue,
        // such as the drain step below, can only run while this loop turns.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, 60s));
        // Whatever was queued behind the completion runs before the count is read.
        std::atomic<bool> drained = false;
        platform::DispatchQueue::main()->async([&] { drained = true; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return drained.load(); }, 10s));
        EXPECT_EQ(results.size(), 1u);
        // Calling front on an empty vector is undefined, so a decryption that never reported gives
        // a timeout error, which callers see as a failed result.
        return results.empty() ? common::Result<void, BusinessError>(std::unexpected(BusinessError::timeout()))
                               : results.front();
    }

    testing::EncryptedVault vault;
    ItemContext context;
    std::shared_ptr<const CryptoHelper> helper;
    fs::path folder;
};

TEST_F(CryptoFileHelperTest, CompanionFilesLieBesideTheFileInItsParentsFolder)
{
    const std::string vaultPath = "/" + vault.root->encryptedName();
    const auto shortName = vault.newFile("report.pdf");
    // The name is 199 characters long with its extension, enough to get an overflow file, while
    // the short name gets none. The two checks on overflowFileName below confirm this before the
    // cases depend on it.
    const auto longName = vault.newFile(std::string(195, 'r') + ".pdf");
    ASSERT_TRUE(shortName && longName);
    ASSERT_FALSE(shortName->overflowFileName());
    ASSERT_TRUE(longName->overflowFileName());

    // The expected paths are compared in order, with the key file before the overflow file. An
    // empty logged text means that the log is not checked for that case.
    struct Case {
        const char* label;
        std::shared_ptr<KorvanaDirectory> parent;
        std::shared_ptr<crypto::CryptoCreationInfoFile> info;
        std::vector<std::string> expected;
        std::string logged;
    };
    const auto plainParent = KorvanaDirectory::make(ItemIdentifier{"plain-id"}, nullptr, "Documents",
                                                    std::string("/Documents"), 1, KorvanaMetaData::directoryDefault());
    const Case cases[] = {
        {"plain file", plainParent, nullptr, {}, " not encrypted, no addtionnal encryption files to return"},
        {"key only", vaultDirectory(vaultPath), shortName, {vaultPath + "/" + shortName->keyFileName()}, ""},
        {"key and overflow",
         vaultDirectory(vaultPath),
         longName,
         {vaultPath + "/" + longName->keyFileName(), vaultPath + "/" + *longName->overflowFileName()},
         ""},
        // A directory made without a path takes its own name as one: the
        // key file still lies beside the file.
        {"parent made without path", vaultDirectory(std::nullopt), shortName,
         {vaultPath + "/" + shortName->keyFileName()}, ""},
    };
    testing::VerboseChannel verbose(BusinessLogChannel::crypto);
    const KvCryptoFileHelper files;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        // Made anew in each round, so the count of one message belongs to the call for this case.
        testing::AllLogLines log;
        const auto file = KorvanaFile::make(ItemIdentifier{"file-id"}, each.parent,
                                            each.info ? each.info->encryptedName() : "report.pdf", "application/pdf",
                                            KorvanaMetaData::directoryDefault(), context);
        // Without this step the file has no crypto information and counts as plain, which is what
        // the first case needs.
        if (each.info) {
            file->setCryptoItemInfo(each.info->cryptoItemInfo());
        }
        EXPECT_EQ(files.additionalEncryptionFilePaths(*file), each.expected);
        if (!each.logged.empty()) {
            EXPECT_EQ(log.linesContaining(each.logged).size(), 1u);
        }
    }
}

TEST_F(CryptoFileHelperTest, AFileWhoseParentLacksCryptoInformationIsLoggedWithoutIt)
{
    const auto info = vault.newFile("salaries.xlsx");
    ASSERT_TRUE(info);
    // Same name and path as the vault directory of the other test, but setCryptoItemInfo is left
    // out on purpose: the file knows its own keys while its parent knows nothing.
    const auto parent = KorvanaDirectory::make(ItemIdentifier{"vault-id"}, nullptr, vault.root->encryptedName(),
                                               "/" + vault.root->encryptedName(), 3,
                                               KorvanaMetaData::directoryDefault(), context);
    const auto file = KorvanaFile::make(ItemIdentifier{"file-id"}, parent, info->encryptedName(), "text/plain",
                                        KorvanaMetaData::directoryDefault(), context);
    file->setCryptoItemInfo(info->cryptoItemInfo());
    // Confirms that the empty list below comes from the parent's gap and not from the branch for
    // plain files, which returns an empty list too.
    ASSERT_TRUE(file->isEncrypted());

    testing::AllLogLines log;
    EXPECT_TRUE(KvCryptoFileHelper().additionalEncryptionFilePaths(*file).empty());
    // One line that names which information is missing and the file by its
    // identifier and name; nothing of what the information holds.
    const auto lines = log.linesContaining("Impossible to generate key name");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("We are missing cryptoItemInfo (present) OR the parent cryptoItemInfo nil for file " +
                                 file->debugDescription() + ". Impossible to generate key name"),
              std::string::npos)
        << lines.front();
    // The key bytes are put into a string so that the captured lines can be searched for them as
    // one run.
    const auto keyData = info->keyData();
    EXPECT_TRUE(log.linesContaining(std::string(keyData.begin(), keyData.end())).empty());
}

TEST_F(CryptoFileHelperTest, AFailedDecryptionLeavesTheDownloadAndNoTemporaryFile)
{
    const auto info = vault.newFile("notes.txt");
    ASSERT_TRUE(info);
    // The plain text has 12,969 bytes, so more data follows the block that gets damaged. The
    // failure thus comes in the middle of the file, after a sound first block, rather than at its
    // start or end.
    const auto download = encryptedDownload(testing::patternBytes(3 * 4064 + 777), *info);
    // One flipped byte in the second block: its authentication fails.
    auto damaged = testing::readBytes(download);
    // Index 4196 lies in the second run of 4096 bytes. XOR with a value other than zero changes
    // the byte whatever it was, and the file keeps its length, so only the content can cause the
    // failure.
    damaged[4096 + 100] ^= 0x5a;
    testing::writeBytes(download, damaged);

    const auto result = decrypt(download, helper, info->cryptoItemInfo());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), BusinessError::Kind::cryptoError);
    // Compared with the damaged bytes, not the sound ones: the helper must leave the file exactly
    // as it was handed over.
    EXPECT_EQ(testing::readBytes(download), damaged);
    // The suffix is added to the whole name, giving download.bin.decrypted beside the download;
    // replacing the extension would look for another file.
    EXPECT_FALSE(fs::exists(fs::path(download.string() + ".decrypted")));
}

TEST_F(CryptoFileHelperTest, AReplacementThatFailsLeavesWhatLiesAtTheDownloadsPlace)
{
    const auto info = vault.newFile("notes.txt");
    ASSERT_TRUE(info);
    const auto download = encryptedDownload(testing::patternBytes(2 * 4064), *info);
    // Read before the decryption, because the hook moves the file away from this path.
    const auto encrypted = testing::readBytes(download);
    // While the decryption ends, the download is moved into a folder that
    // takes its place: no file can be renamed over that folder, and it must
    // not be removed to make room.
    const auto hooked = std::make_shared<HookedDecryption>(helper, [&] {
        // The order matters: the download has to leave its place before the folder can take its
        // name, as a folder cannot be renamed over a regular file. Afterwards download.bin is a
        // folder that holds kept.bin. The captures by reference hold because decrypt waits for the
        // result before it returns.
        const auto holder = folder / "holder";
        fs::create_directory(holder);
        fs::rename(download, holder / "kept.bin");
        fs::rename(holder, download);
    });

    const auto result = decrypt(download, hooked, info->cryptoItemInfo());
    ASSERT_FALSE(result);
    // The encrypted bytes must still be there inside the folder, so a helper that cleared the
    // place to make its rename succeed would fail here.
    EXPECT_EQ(testing::readBytes(download / "kept.bin"), encrypted);
    EXPECT_FALSE(fs::exists(fs::path(download.string() + ".decrypted")));
}

TEST_F(CryptoFileHelperTest, TheDecryptedCopyIsNewAndPrivate)
{
    const auto info = vault.newFile("notes.txt");
    ASSERT_TRUE(info);
    // With 4069 bytes the text runs five bytes past 4064, so the comparison at the end also covers
    // a short last part.
    const auto plain = testing::patternBytes(4064 + 5);
    const auto download = encryptedDownload(plain, *info);
    const auto temporary = fs::path(download.string() + ".decrypted");

    // A link planted at the temporary name is never written through.
    const auto victim = folder / "victim.txt";
    testing::writeBytes(victim, {'k', 'e', 'e', 'p'});
    // The link points to an existing file, so opening the temporary name in the ordinary way would
    // follow it and overwrite the victim.
    fs::create_symlink(victim, temporary);
    const auto refused = decrypt(download, helper, info->cryptoItemInfo());
    ASSERT_FALSE(refused);
    EXPECT_EQ(testing::readBytes(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    // The link itself must stay as well: the cleanup after a failure may remove only a temporary
    // file that the helper made.
    EXPECT_TRUE(fs::is_symlink(temporary));

    // Removing a symbolic link deletes the link and not its target, which frees the temporary name
    // for the second attempt.
    fs::remove(temporary);
    // The same download is used again, so this success also shows that the refused attempt left
    // the encrypted file intact.
    ASSERT_TRUE(decrypt(download, helper, info->cryptoItemInfo()));
    EXPECT_EQ(testing::readBytes(download), plain);
    EXPECT_FALSE(fs::exists(temporary));
    struct stat status {};
    ASSERT_EQ(::stat(download.c_str(), &status), 0);
    // A rename keeps the mode of the file it moves, so the permissions read at the download's
    // place are those the decrypted copy had.
    EXPECT_EQ(status.st_mode & 0777, 0600);
}

} // namespace
} // namespace korvana::business
