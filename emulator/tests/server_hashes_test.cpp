/*
 * Checks the hash functions against pinned texts and against a second, in-memory implementation of
 * the content hash. The fixture writes content to a blob in its own temporary folder, because the
 * file hash is computed from a path. Larger contents take their expected value from the reference,
 * which is itself held to one of the pinned texts. The remaining tests need no files: they cover
 * the hashes over names and metadata and the sum that makes up a directory's content hash.
 */
#include "ServerHashes.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace korvana::emulator {
namespace {

using hashes::Digest;

// Returns the digest as hex text, the form in which the expected values and the tree nodes are
// compared.
std::string sha1Text(const std::string& bytes) {
    Digest digest{};
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return hashes::hex(digest);
}

// The content hash straight from its definition, kept apart from the
// emulator's streaming code: level-0 nodes are SHA-1s of zero-padded 4096-byte
// blocks (a block of zeros is the zero hash); a node above sums, modulo 2^160,
// SHA-1(child bytes + position byte) over its non-zero children.
std::string referenceContentHash(const std::string& content) {
    const std::string zero(40, '0');
    std::vector<std::string> level;
    // `max(size, 1)` makes the loop run once for empty content. Its single padded block is all
    // zeros, so the result is the zero hash.
    for (std::size_t offset = 0; offset < std::max<std::size_t>(content.size(), 1); offset += 4096) {
        std::string block = content.substr(offset, 4096);
        block.resize(4096, '\0');
        const std::string text = sha1Text(block);
        // A block of zeros does not keep its own SHA-1; it is replaced by forty '0' characters,
        // which the levels above recognise and skip.
        level.push_back(text == sha1Text(std::string(4096, '\0')) ? zero : text);
    }
    if (content.size() <= 4096) return level.front();
    std::uint64_t span = 4096;
    do {
        // `span` is the number of bytes one node covers at the level being built. For 1 MiB + 1
        // byte there are 257 leaves: the first round (span 1 MiB) gives 2 parents and is still one
        // byte short, so a second round (span 256 MiB) joins them into one top node.
        span *= 256;
        std::vector<std::string> parents;
        for (std::size_t first = 0; first < level.size(); first += 256) {
            std::array<unsigned, 20> sum{};
            bool any = false;
            for (std::size_t i = first; i < std::min(level.size(), first + 256); ++i) {
                // A skipped child still uses up its index, so the children after it keep their
                // position byte.
                if (level[i] == zero) continue;
                std::string input;
                const auto bytes = hashes::digestOf(level[i]);
                input.assign(bytes->begin(), bytes->end());
                // The position counts from the start of the group, so it runs from 0 to 255 and
                // fits one byte.
                input.push_back(static_cast<char>(i - first));
                const auto part = hashes::digestOf(sha1Text(input));
                // Bytes are summed per column without carrying. A column reaches at most 256 * 255
                // = 65280, which an `unsigned` holds with ease.
                for (std::size_t b = 0; b < 20; ++b) sum[b] += (*part)[b];
                any = true;
            }
            Digest total{};
            unsigned carry = 0;
            // Carries run from the last byte, the least significant, to the first. A column of
            // 0x1fe leaves 0xfe and carries 1. What is carried out of byte 0 is dropped, which is
            // the reduction modulo 2^160.
            for (std::size_t b = 20; b-- > 0;) {
                const unsigned value = sum[b] + carry;
                total[b] = static_cast<std::uint8_t>(value & 0xff);
                carry = value >> 8;
            }
            parents.push_back(any ? hashes::hex(total) : zero);
        }
        level = std::move(parents);
    } while (span < content.size());
    return level.front();
}

class ServerHashesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/korvana-emulator-hashes-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Reuses one blob name for each content, so `trunc` is needed to drop a longer predecessor.
    // The temporary stream closes at the end of its statement, before the hash reads the file. A
    // failed computation is recorded as a test failure and yields an empty string.
    std::string treeTop(const std::string& content) {
        const auto file = folder / "blob";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        const auto tree = hashes::computeFileHashTree(file, content.size());
        EXPECT_TRUE(tree);
        return tree ? tree->topHash : std::string{};
    }

    std::filesystem::path folder;
};

// The bytes repeat every 251 positions, which does not divide 4096, so neighbouring blocks differ
// and a swap of two would show. At 1 MiB + 1 the last byte has index 1048576 and value 42, so the
// lone tail block is not mistaken for a zero block.
std::string patterned(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + 3) % 251);
    return content;
}

TEST_F(ServerHashesTest, FileContentHashesMatchTheClientsTree) {
    const std::size_t mebibyte = 1024 * 1024;
    struct Case {
        std::string name;
        std::string content;
        std::string expected;
    };
    // The sizes sit on both sides of the points where the tree gains a level, 4096 and 1 MiB.
    // "zeros then abc" has a skipped first child, so its second block must still be hashed with
    // position 1.
    const std::vector<Case> cases = {
        {"empty", "", std::string(40, '0')},
        {"abc", "abc", "12ccadb89f6233aec61c98c54b99e8bf80b003fb"},
        {"4096 a", std::string(4096, 'a'), "8c51fb6a0b587ec95ca74acfa43df7539b486297"},
        {"4097 a", std::string(4097, 'a'), "3a2b54bdb8b9aee00c68b498e8a6bc9e06545d16"},
        {"zeros then abc", std::string(4096, '\0') + "abc", "1435e6f646158dcfd9675c59eed89014281dc252"},
        {"8192 zeros", std::string(8192, '\0'), std::string(40, '0')},
        {"1 MiB", patterned(mebibyte), referenceContentHash(patterned(mebibyte))},
        {"1 MiB + 1", patterned(mebibyte + 1), referenceContentHash(patterned(mebibyte + 1))},
    };
    for (const auto& c : cases) EXPECT_EQ(treeTop(c.content), c.expected) << c.name;
    // The reference agrees with the pinned texts, so the larger cases are not
    // merely compared with themselves.
    EXPECT_EQ(referenceContentHash(std::string(4097, 'a')), "3a2b54bdb8b9aee00c68b498e8a6bc9e06545d16");
}

TEST_F(ServerHashesTest, TreeLevelsFollowTheBlockGeometry) {
    EXPECT_EQ(hashes::topLevel(0), 0U);
    EXPECT_EQ(hashes::topLevel(4096), 0U);
    EXPECT_EQ(hashes::topLevel(4097), 1U);
    EXPECT_EQ(hashes::topLevel(1024 * 1024), 1U);
    EXPECT_EQ(hashes::topLevel(1024 * 1024 + 1), 2U);
    const auto file = folder / "blob";
    const std::string content = patterned(1024 * 1024 + 1);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    const auto tree = hashes::computeFileHashTree(file, content.size());
    ASSERT_TRUE(tree);
    // `levels` starts at level 1, not at the leaves: `levels[0]` holds one node per started MiB,
    // here two, and `levels[1]` holds the top alone.
    ASSERT_EQ(tree->levels.size(), 2U);
    EXPECT_EQ(tree->levels[0].size(), 2U);
    // Content of exactly 1 MiB has its top at level 1, so the reference hash of the first MiB is
    // also the first level-1 node of the longer file.
    EXPECT_EQ(tree->levels[0][0], referenceContentHash(content.substr(0, 1024 * 1024)));
    EXPECT_EQ(tree->levels[1], std::vector<std::string>{tree->topHash});
}

TEST(ServerHashes, MetaHashesMatchTheClientsVectors) {
    const std::string zero(40, '0');
    EXPECT_EQ(hashes::fileMetaHash(zero, 3, 0), "64aae550be644de1ffdc0b0bc58a05b7b9f13b83");
    EXPECT_EQ(hashes::fileMetaHash(zero, 4096, 1), "6e18906086e8d77753807de8b4fe89d1a7e8417f");
    EXPECT_EQ(hashes::fileMetaHash("a9993e364706816aba3e25717850c26c9cd0d89d", 3, 0),
              "198fc92f352f5b5209bcdd7a17207d83fda43cf0");
    // The same name hash in upper case must give the same result, so the hex digits count by value
    // and not as text.
    EXPECT_EQ(hashes::fileMetaHash("A9993E364706816ABA3E25717850C26C9CD0D89D", 3, 0),
              "198fc92f352f5b5209bcdd7a17207d83fda43cf0");
    EXPECT_EQ(hashes::directoryMetaHash(zero, 0), "40bf0c6cf2807a6e3c7a97fbd25244690e752b26");
    // Name hash: SHA-1 of the name in form C, so both spellings of "é" agree.
    EXPECT_EQ(hashes::nameHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hashes::nameHash("caf\xc3\xa9"), hashes::nameHash("cafe\xcc\x81"));
    EXPECT_EQ(hashes::nameHash("caf\xc3\xa9"), sha1Text("caf\xc3\xa9"));
    // Every ASCII character hashes as it is, and one character past ASCII still
    // brings the whole name into form C.
    std::string ascii;
    // Starts at 1, which leaves out the NUL character, and ends at 0x7f, the last ASCII one.
    for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
    EXPECT_EQ(hashes::nameHash(ascii), sha1Text(ascii));
    EXPECT_EQ(hashes::nameHash(ascii + "cafe\xcc\x81"), sha1Text(ascii + "caf\xc3\xa9"));
    // The combining pair comes first here and last in the line above, so the check for non-ASCII
    // text has to work at either end of the name.
    EXPECT_EQ(hashes::nameHash("e\xcc\x81" + ascii), sha1Text("\xc3\xa9" + ascii));
}

TEST(ServerHashes, DirectoryContentHashIsAnOrderFreeSum) {
    const std::string ones(40, 'f');
    const std::string one = std::string(39, '0') + "1";
    const std::string a = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string b = "64aae550be644de1ffdc0b0bc58a05b7b9f13b83";
    EXPECT_EQ(hashes::directoryContentHash({}, {}), std::string(40, '0'));
    // Both values are 2^160 - 1. Their sum, 2^161 - 2, is 2^160 - 2 after the reduction, which is
    // 39 times 'f' and then 'e'.
    EXPECT_EQ(hashes::directoryContentHash({ones}, {ones}), std::string(39, 'f') + "e");
    EXPECT_EQ(hashes::directoryContentHash({ones}, {one}), std::string(40, '0')); // the carry drops out
    // The same three values are split differently between the two lists, so neither the order nor
    // the list a value came from may affect the sum.
    EXPECT_EQ(hashes::directoryContentHash({a, b}, {one}), hashes::directoryContentHash({b, one}, {a}));
}

} // namespace
} // namespace korvana::emulator
