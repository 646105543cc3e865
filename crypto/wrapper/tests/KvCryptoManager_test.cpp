// The manager's whole-file encryption on real files: the source is replaced
// only by a complete encrypted form, and nothing else is left behind.

#include "KvCryptoItemInfo.h"
#include "KvKey.h"
#include "KvSession.h"
#include "LibraryBridge.h"

#include "support/WrapperTestSupport.h"

#include <KorvanaCrypto/CryptoFileSizeHelper.h>

#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>

namespace korvana::crypto {
namespace {

using namespace std::chrono_literals;
using testing::folderEntries;
using testing::libraryCase;
using testing::patternBytes;
using testing::readFile;
using testing::writeFile;

class KvCryptoManagerFiles : public testing::WrapperTest {
protected:
    /// Encrypts `source` through the manager and waits for its completion.
    CryptoResult<void> encryptInPlace(const std::filesystem::path& source, const std::shared_ptr<Key>& key,
                                      std::uint64_t chunk, std::vector<std::uint64_t>* offsets = nullptr)
    {
        std::optional<CryptoResult<void>> outcome;
        int completions = 0;
        auto started = manager->encryptFile(
            source, key, chunk,
            [&](std::vector<std::uint8_t>, std::uint64_t offset) {
                if (offsets != nullptr) {
                    offsets->push_back(offset);
                }
            },
            [&](CryptoResult<void> result) {
                outcome = std::move(result);
                ++completions;
            });
        if (!started) {
            return started;
        }
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return outcome.has_value(); }, 60s));
        EXPECT_EQ(completions, 1);
        return outcome ? *outcome : CryptoResult<void>(std::unexpected(CryptoError::unwrapping()));
    }

    /// The plain content of the encrypted file at `path`.
    std::vector<std::uint8_t> decryptedContent(const std::filesystem::path& path, const Key& key)
    {
        const auto encrypted = readFile(path);
        if (encrypted.empty()) {
            return {};
        }
        auto plain = manager->decryptorType()->decrypt(
            encrypted, ChunkOffset(CryptoFileSizeHelper::decryptedSize(encrypted.size()), 0), encrypted.size(), key);
        EXPECT_TRUE(plain.has_value());
        return plain ? *plain : std::vector<std::uint8_t>{};
    }
};

TEST_F(KvCryptoManagerFiles, SuccessReplacesTheSourceAndLeavesNothingElse)
{
    const auto key = newKey();
    // A folder named like the file without its extension stays as it was, and
    // a file without extension encrypts as well as any other.
    std::filesystem::create_directory(folder / "report");
    writeFile(folder / "report" / "inside", patternBytes(3));
    const struct {
        std::string name;
        std::size_t size;
    } cases[] = {{"report.pdf", 3 * 4064 + 1}, {"notes", 5000}, {"empty.txt", 0}, {std::string(251, 'l') + ".txt", 10}};
    for (const auto& sample : cases) {
        const auto plain = patternBytes(sample.size, 3);
        writeFile(folder / sample.name, plain);
        std::vector<std::uint64_t> offsets;
        ASSERT_TRUE(encryptInPlace(folder / sample.name, key, 4064, &offsets).has_value()) << sample.name;
        EXPECT_EQ(std::filesystem::file_size(folder / sample.name), CryptoFileSizeHelper::encryptedSize(sample.size));
        EXPECT_EQ(decryptedContent(folder / sample.name, *key), plain) << sample.name;
        EXPECT_EQ(offsets.size(), (sample.size + 4063) / 4064) << sample.name;
        struct stat status {};
        ASSERT_EQ(::stat((folder / sample.name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << sample.name;
    }
    EXPECT_EQ(folderEntries(folder),
              (std::vector<std::string>{"empty.txt", std::string(251, 'l') + ".txt", "notes", "report", "report.pdf"}));
    EXPECT_EQ(folderEntries(folder / "report"), std::vector<std::string>{"inside"});
}

TEST_F(KvCryptoManagerFiles, EveryFailureLeavesTheSourceIntactAndNoStrayFile)
{
    const auto key = newKey();
    const auto plain = patternBytes(9000);
    writeFile(folder / "a.txt", plain);

    // Refused at once: keys that are not loaded keys of this implementation.
    for (const auto& badKey : std::vector<std::shared_ptr<Key>>{KvKey::notLoaded(), nullptr}) {
        const auto refused = manager->encryptFile(folder / "a.txt", badKey, 4064, nullptr, [](auto) { FAIL(); });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), CryptoError::Kind::unwrapping);
    }
    // Refused at once: no staging file can be made where the source would be.
    const auto noFolder = manager->encryptFile(folder / "missing" / "a.txt", key, 4064, nullptr, [](auto) { FAIL(); });
    ASSERT_FALSE(noFolder.has_value());
    EXPECT_EQ(noFolder.error().kind(), CryptoError::Kind::undefinedError);

    // Through the completion: a source that is gone, and one that opens but
    // cannot be read as a file (its first chunk fails after the staging file
    // was made).
    const auto gone = encryptInPlace(folder / "gone.txt", key, 4064);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), CryptoError::Kind::undefinedError);
    std::filesystem::create_directory(folder / "folder.d");
    const auto unreadable = encryptInPlace(folder / "folder.d", key, 4064);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind(), CryptoError::Kind::undefinedError);

    EXPECT_EQ(readFile(folder / "a.txt"), plain);
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"a.txt", "folder.d"}));
    EXPECT_TRUE(folderEntries(folder / "folder.d").empty());
}

TEST_F(KvCryptoManagerFiles, ManagersShareOneSessionThatEndsAfterTheLast)
{
    ASSERT_TRUE(KvSession::isRunning());
    auto second = std::make_shared<KvCryptoManager>();
    manager.reset();
    // The second manager's work still runs on the shared session.
    ASSERT_TRUE(KvSession::isRunning());
    const auto key = KvKey::generate();
    ASSERT_TRUE(key.has_value());
    auto pair = second->keyPairType()->generate();
    ASSERT_TRUE(pair.has_value());
    second.reset();
    // The key pair holds the session until it is gone.
    EXPECT_TRUE(KvSession::isRunning());
    pair->reset();
    EXPECT_FALSE(KvSession::isRunning());
}

} // namespace
} // namespace korvana::crypto
