/*
 * Gives each wrapper test a temporary folder and a crypto manager, and supplies keys, directory
 * records, repeatable test data and plain file access. SetUp builds the folder before the manager,
 * and TearDown lets go of them in the opposite order. The free functions keep no state, so tests
 * can call them in any order.
 */
#include "support/WrapperTestSupport.h"

#include "KvCryptoItemInfo.h"
#include "KvKey.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace korvana::crypto::testing {

void WrapperTest::SetUp()
{
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names of parameterized tests contain '/', which would otherwise split the folder name into
    // nested directories.
    std::ranges::replace(name, '/', '-');
    // The process id keeps test processes running side by side apart, and the test name separates
    // the tests within one process.
    folder = std::filesystem::temp_directory_path() / ("korvana-kvcrypt-" + std::to_string(::getpid()) + "-" + name);
    // Clears what an interrupted run may have left under the same name, so folder listings start
    // out empty.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    manager = std::make_shared<KvCryptoManager>();
}

void WrapperTest::TearDown()
{
    // Drops the fixture's reference while the folder still exists; a test that keeps its own copy
    // of the pointer prolongs the manager's life.
    manager.reset();
    std::filesystem::remove_all(folder);
}

std::shared_ptr<KvKey> WrapperTest::newKey() const
{
    auto key = KvKey::generate();
    // EXPECT is used because ASSERT cannot return from a non-void function; after a failure the
    // caller goes on with a null key.
    EXPECT_TRUE(key.has_value());
    return key ? *key : nullptr;
}

std::shared_ptr<KvCryptoDirectoryInfo> WrapperTest::newDirectory(const std::string& plainName) const
{
    // The encrypted name stays the same whatever plainName is, so two directories made here differ
    // in key but not in that name.
    return std::make_shared<KvCryptoDirectoryInfo>(plainName, "A-parent.0.d", newKey(), std::nullopt);
}

std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> data(size);
    // Unsigned arithmetic wraps at 32 bits, and the added 1 gives seed 0 a nonzero start.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : data) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the lowest eight bits of this generator repeat every 256
        // steps. With seed 0 the first state is 0x41C67EA6, which gives the byte 0xC6.
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return data;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy raw bytes, whitespace included; a file that cannot be opened
    // yields an empty vector, just like an empty file.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so sorting lets tests compare against a fixed
    // list.
    std::ranges::sort(names);
    return names;
}

std::optional<KvCryptLibError> libraryCase(const CryptoError& error)
{
    if (const auto* library = error.kvCryptLibError()) {
        return *library;
    }
    return std::nullopt;
}

} // namespace korvana::crypto::testing
