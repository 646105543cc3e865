#pragma once

// What the wrapper's tests share: a private folder, the manager (which runs
// the library session), keys made through the wrapper, and file helpers.

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCrypto/CryptoError.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::crypto {
class KvKey;
class KvCryptoDirectoryInfo;
} // namespace korvana::crypto

namespace korvana::crypto::testing {

/// A test with its own folder and a crypto manager.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// A new loaded key.
    std::shared_ptr<KvKey> newKey() const;
    /// The information of a directory with a new key.
    std::shared_ptr<KvCryptoDirectoryInfo> newDirectory(const std::string& plainName = "parent") const;

    std::filesystem::path folder;
    std::shared_ptr<KvCryptoManager> manager;
};

/// `size` bytes of a fixed pattern that differs from block to block.
std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint8_t seed = 1);

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

/// The names in `folder`, hidden ones included, sorted.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

/// The library case of a `kvcrypt` error, none for other errors.
std::optional<KvCryptLibError> libraryCase(const CryptoError& error);

} // namespace korvana::crypto::testing
