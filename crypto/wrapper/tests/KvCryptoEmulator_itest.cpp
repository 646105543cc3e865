// Encrypted items stored in the service emulator through the REST client and
// read back: a top-level directory, a sub-directory and a file whose name
// needs an overflow file, then a range of the file fetched and decrypted.

#include "support/EmulatorFixture.h"

#include "Encryptor.h"
#include "KvCryptoItemInfo.h"
#include "KvKey.h"
#include "KvSession.h"

#include "support/WrapperTestSupport.h"

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCrypto/CryptoConstants.h>
#include <KorvanaCrypto/CryptoFileSizeHelper.h>

#include <KorvanaAPI/KorvanaManagerProtocol.h>

#include <KorvanaPlatform/HttpPercentEncoding.h>
#include <KorvanaPlatform/RunLoop.h>

#include <kvcrypt/kvcrypt.h>

#include <map>
#include <set>

namespace korvana::crypto {
namespace {

using namespace std::chrono_literals;
using api::testing::Results;

/// One file to upload, from memory.
struct EncryptedItemUpload : api::FileUploadInfoProtocol {
    // Serves as both name() and identifier(), so two uploads of the same name carry the same
    // identifier.
    std::string fileName;
    api::Bytes content;

    EncryptedItemUpload(std::string name, api::Bytes body)
        : fileName(std::move(name))
        , content(std::move(body))
    {
    }
    // The body comes from memory: data() hands out a copy of the content and url() yields nothing,
    // so no local file takes part in the upload.
    std::optional<api::Bytes> data() const override { return content; }
    std::optional<api::FileURL> url() const override { return std::nullopt; }
    std::optional<api::Date> modificationDate() const override { return std::nullopt; }
    std::optional<api::Date> parentModificationDate() const override { return std::nullopt; }
    std::string name() const override { return fileName; }
    std::string identifier() const override { return fileName; }
    std::optional<std::string> onExist() const override { return std::nullopt; }
    api::AccessTokenScope accessTokenScope() const override { return api::AccessTokenScope::userSpace(); }
};

// Each helper starts one asynchronous REST call and takes its single outcome from a Results
// object, so a test reads as a plain sequence of steps.
class KvCryptoEmulator : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        manager = std::make_shared<KvCryptoManager>();
    }
    void TearDown() override
    {
        // Reverses the order of SetUp: the manager goes first, while what the base fixture set up
        // still exists.
        manager.reset();
        EmulatorFixture::TearDown();
    }

    // ASSERT_TRUE needs a function returning void, and a failure leaves this helper alone: the
    // failure is recorded but the calling test runs on.
    void makeDirectory(const std::string& path)
    {
        Results<api::JSONObject> done;
        rest.createDirectory({{"path", path}}, api::AccessTokenScope::userSpace(), done.completion());
        const auto made = done.one();
        ASSERT_TRUE(made) << path << ": " << made.error().description();
    }

    void upload(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& content)
    {
        Results<api::JSONObject> done;
        rest.uploadFileOnPath(dir, EncryptedItemUpload(name, content), nullptr, done.completion());
        const auto item = done.one();
        ASSERT_TRUE(item) << name << ": " << item.error().description();
    }

    /// The members of `path`: name to id. The service sends names
    /// percent-encoded, as the business layer reads them.
    std::map<std::string, std::string> list(const std::string& path)
    {
        Results<api::JSONObject> listed;
        rest.directoriesInformation({{"path", path}}, api::AccessTokenScope::userSpace(), listed.completion());
        const auto directory = listed.one();
        std::map<std::string, std::string> members;
        EXPECT_TRUE(directory) << path;
        // A failed listing is recorded and gives an empty map, so a later at() on the result
        // throws instead of finding a member.
        if (directory) {
            for (const auto& member : (*directory)["members"]) {
                const auto name = platform::percentDecode(member["name"].get<std::string>());
                EXPECT_TRUE(name.has_value());
                // A name that does not decode is filed under the empty string, and of two members
                // with equal decoded names the later one wins.
                members[name.value_or("")] = member["id"].get<std::string>();
            }
        }
        return members;
    }

    // With no range the whole file is fetched. A failed download is recorded and returns no bytes,
    // which looks the same as an empty file to the caller.
    std::vector<std::uint8_t> download(const std::string& id, std::optional<ClosedByteRange> range = std::nullopt)
    {
        Results<api::Bytes> done;
        std::optional<api::HeaderFields> headers;
        // Both bounds are inclusive, as in the HTTP header: a range of 0 and 4095 becomes
        // "bytes=0-4095" and asks for 4096 bytes.
        if (range) {
            headers = api::HeaderFields{
                {"Range", "bytes=" + std::to_string(range->lowerBound) + "-" + std::to_string(range->upperBound)}};
        }
        rest.downloadFile({{"pid", id}}, headers, api::AccessTokenScope::userSpace(), nullptr, done.completion());
        const auto bytes = done.one();
        EXPECT_TRUE(bytes) << id;
        return bytes ? *bytes : std::vector<std::uint8_t>{};
    }

    api::KorvanaManagerProtocol& rest = api::KorvanaManager::shared();
    std::shared_ptr<KvCryptoManager> manager;
};

TEST_F(KvCryptoEmulator, EncryptedTreesAreStoredAndReadBack)
{
    // The reading half below opens the top-level directory with this pair, and each deeper key is
    // then unlocked by the key of the directory above it.
    const auto pair = manager->keyPairType()->generate();
    ASSERT_TRUE(pair);
    const auto directoryType = manager->infoType().directory;

    // A top-level directory with its key file beside it.
    const auto root = (*pair)->newRootDirectory("Vault", "alice");
    ASSERT_TRUE(root);
    makeDirectory("/" + (*root)->encryptedName());
    upload("/", (*root)->keyFileName(), (*root)->keyData());
    const auto rootInfo = std::dynamic_pointer_cast<KvCryptoDirectoryInfo>((*root)->cryptoItemInfo());
    const auto rootPath = "/" + (*root)->encryptedName();

    // A sub-directory named with the characters a URL treats specially.
    const std::string subName = "a+b %20 & c#d=e?f";
    const auto sub = rootInfo->newSubDirectory(subName);
    ASSERT_TRUE(sub);
    makeDirectory(rootPath + "/" + (*sub)->encryptedName());
    // The key file is stored in the parent, beside the directory it belongs to and not inside it,
    // which is where the reading half looks for it.
    upload(rootPath, (*sub)->keyFileName(), (*sub)->keyData());
    const auto subPath = rootPath + "/" + (*sub)->encryptedName();

    // A file whose 200-byte name needs an overflow file.
    const std::string fileName = std::string(195, 'r') + ".pdf";
    const auto subInfo = std::dynamic_pointer_cast<KvCryptoDirectoryInfo>((*sub)->cryptoItemInfo());
    const auto file = manager->newFileInfo(fileName, *subInfo->key());
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->overflowFileName());
    // 3 * 4064 + 777 is 12969 plain bytes: three full blocks and a short fourth one, so the range
    // read further down has blocks on both sides of its ends.
    const auto plain = testing::patternBytes(3 * 4064 + 777, 9);
    const auto local = folder / "upload";
    testing::writeFile(local, plain);
    std::optional<CryptoResult<void>> encrypted;
    // The return value tells whether the work started; how it ended arrives later through the
    // completion. The two need separate checks.
    ASSERT_TRUE(manager->encryptFile(local, (*file)->key(), 4064, nullptr,
                                     [&](CryptoResult<void> outcome) { encrypted = std::move(outcome); }));
    // The completion is delivered through the main run loop, so this thread has to run the loop;
    // merely blocking here would keep the outcome from arriving.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return encrypted.has_value(); }, 60s));
    ASSERT_TRUE(*encrypted);
    // The encryption replaces the file at the same path, so reading it before the completion could
    // still give the plain bytes.
    const auto encryptedContent = testing::readFile(local);
    upload(subPath, (*file)->encryptedName(), encryptedContent);
    upload(subPath, (*file)->keyFileName(), (*file)->keyData());
    upload(subPath, *(*file)->overflowFileName(), *(*file)->overflowData());

    // Read back with nothing but the key pair: the top-level directory first.
    const auto topLevel = list("/");
    ASSERT_TRUE(topLevel.contains((*root)->encryptedName()));
    // The key file's name is computed again from the user name alone, not copied from the object
    // that wrote it, so writer and reader must agree on it.
    const auto rootKeyName = directoryType->topLevelDirectoryKeyName("alice");
    ASSERT_TRUE(rootKeyName && topLevel.contains(*rootKeyName));
    const auto openedRoot =
        directoryType->topLevelDirectoryInfo((*root)->encryptedName(), **pair, download(topLevel.at(*rootKeyName)));
    ASSERT_TRUE(openedRoot);
    EXPECT_EQ((*openedRoot)->decryptedName(), "Vault");

    // Its members: key files are skipped, the rest decrypts.
    const auto rootMembers = list(rootPath);
    std::shared_ptr<CryptoItemInfo> openedSub;
    // The directory holds the sub-directory and its key file. Skipping the key file leaves one
    // entry, so the last assignment to openedSub is also the sole one.
    for (const auto& [name, id] : rootMembers) {
        if (CryptoConstants::fileType(name) != CryptoConstants::FileType::data) {
            continue;
        }
        // No overflow data is passed, because this short name was stored without an overflow file.
        auto info = manager->decrypt(name, *directoryType, std::nullopt, **openedRoot);
        ASSERT_TRUE(info) << name;
        openedSub = *info;
    }
    ASSERT_TRUE(openedSub);
    EXPECT_EQ(openedSub->decryptedName(), subName);
    // The name of the key file follows from the decrypted item and its parent, so the reader needs
    // no record of what was uploaded.
    const auto subNames = openedSub->additionalCryptoFileNameInfo(**openedRoot);
    ASSERT_TRUE(subNames);
    // The sub-directory's own key comes from its key file, unlocked with the parent's key. This
    // must come before the sub-directory is used as the parent of the file below.
    ASSERT_TRUE(openedSub->resetKey(download(rootMembers.at((*subNames)->key())), *(*openedRoot)->key()));

    // The file, its overflow data and its key file.
    const auto subMembers = list(subPath);
    // Three members: the encrypted file, its key file and its overflow file.
    EXPECT_EQ(subMembers.size(), 3u);
    ASSERT_TRUE(subMembers.contains((*file)->encryptedName()));
    // The overflow file's name is derived from the stored name, so it can be found before the
    // plain name is known.
    const auto overflowName = manager->overflowFileName((*file)->encryptedName());
    ASSERT_TRUE(overflowName && subMembers.contains(*overflowName));
    auto openedFile = manager->decrypt((*file)->encryptedName(), *manager->infoType().file,
                                       download(subMembers.at(*overflowName)),
                                       dynamic_cast<const CryptoDirectoryInfo&>(*openedSub));
    ASSERT_TRUE(openedFile);
    EXPECT_EQ((*openedFile)->decryptedName(), fileName);
    const auto fileNames =
        (*openedFile)->additionalCryptoFileNameInfo(dynamic_cast<const CryptoDirectoryInfo&>(*openedSub));
    ASSERT_TRUE(fileNames);
    ASSERT_TRUE((*openedFile)->resetKey(download(subMembers.at((*fileNames)->key())), *openedSub->key()));

    // A range of the file, fetched as the decryptor plans it.
    const auto decryptor = manager->decryptorType();
    // The length comes first and the offset second: 5000 bytes from plain offset 4000, ending
    // before 9000. That touches blocks 0 to 2, as block 2 covers 8128 to 12191.
    const ChunkOffset range(5000, 4000);
    const auto wanted = decryptor->downloadRange(range, encryptedContent.size());
    ASSERT_TRUE(wanted);
    // Two kinds of range meet here: the download uses the encrypted range the decryptor planned,
    // while decrypt takes the plain range and cuts the surplus of the outer blocks away.
    const auto piece = decryptor->decrypt(download(subMembers.at((*file)->encryptedName()), *wanted), range,
                                          encryptedContent.size(), *(*openedFile)->key());
    ASSERT_TRUE(piece);
    EXPECT_EQ(*piece, std::vector<std::uint8_t>(plain.begin() + 4000, plain.begin() + 9000));
}

TEST_F(KvCryptoEmulator, EveryFileNameCharacterSurvivesTheServer)
{
    // The file-name alphabet in names of 20 characters each, as encrypted
    // names use them.
    const std::string alphabet(base85_filename_alphabet, 85);
    std::set<std::string> names;
    // The 85 characters give five names, starting at 0, 20, 40, 60 and 80; substr shortens the
    // last one to five characters.
    for (std::size_t start = 0; start < alphabet.size(); start += 20) {
        names.insert("A" + alphabet.substr(start, 20) + ".0.d");
    }
    for (const auto& name : names) {
        upload("/", name, {1, 2, 3});
    }
    std::set<std::string> listed;
    for (const auto& [name, id] : list("/")) {
        listed.insert(name);
        EXPECT_EQ(download(id), (std::vector<std::uint8_t>{1, 2, 3})) << name;
    }
    // Comparing whole sets catches a name that was changed, dropped or merged with another. It
    // also requires a top level that held nothing before this test.
    EXPECT_EQ(listed, names);
}

} // namespace
} // namespace korvana::crypto
