#pragma once

// The crypto implementation the application hands in, for the encryption
// glue's tests: a crypto manager, an account key pair and its top-level
// encrypted directory, and files encrypted with it.

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business::testing {

/// `size` bytes of a pattern that differs from block to block.
inline std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint8_t seed = 1)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<std::uint8_t>((index * 31 + index / 4064 * 7 + seed) & 0xff);
    }
    return bytes;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The account's top-level encrypted directory, made with a new key pair.
struct EncryptedVault {
    std::shared_ptr<crypto::KvCryptoManager> manager = std::make_shared<crypto::KvCryptoManager>();
    std::shared_ptr<crypto::KeyPair> keyPair;
    std::shared_ptr<crypto::CryptoCreationInfo> root;
    std::shared_ptr<crypto::CryptoDirectoryInfo> rootInfo;

    EncryptedVault()
    {
        auto pair = manager->keyPairType()->generate();
        EXPECT_TRUE(pair);
        if (!pair) {
            return;
        }
        keyPair = *pair;
        auto made = keyPair->newRootDirectory("Vault", "alice");
        EXPECT_TRUE(made);
        if (made) {
            root = *made;
            rootInfo = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>(root->cryptoItemInfo());
        }
    }

    /// The creation information of a new file named `plainName` in the vault.
    std::shared_ptr<crypto::CryptoCreationInfoFile> newFile(const std::string& plainName) const
    {
        auto made = manager->newFileInfo(plainName, *rootInfo->key());
        EXPECT_TRUE(made) << plainName;
        return made ? *made : nullptr;
    }

    /// Encrypts the plain file at `path` in place with `key`, in chunks of
    /// `chunkSize` plain bytes; true when it worked.
    bool encryptInPlace(const std::filesystem::path& path, const std::shared_ptr<crypto::Key>& key,
                        std::uint64_t chunkSize = 4064 * 16) const
    {
        std::optional<common::Result<void, crypto::CryptoError>> encrypted;
        if (!manager->encryptFile(path, key, chunkSize, nullptr,
                                  [&](common::Result<void, crypto::CryptoError> outcome) { encrypted = outcome; })) {
            return false;
        }
        return platform::RunLoop::main().runUntil([&] { return encrypted.has_value(); }, std::chrono::seconds(60)) &&
               *encrypted;
    }
};

} // namespace korvana::business::testing
