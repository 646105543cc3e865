/*
 * Pins down how file names map to types by their last suffix, how a type maps back to its suffix,
 * and what the unknown type gives instead. The name cases sit in a table that one loop runs
 * through, streaming the name so that a failure shows its row. Two further tests cover the chunk
 * and offset pair and a cancellation token shared between threads.
 */
#include <KorvanaCrypto/ChunkOffset.h>
#include <KorvanaCrypto/CryptoConstants.h>
#include <KorvanaCrypto/DecryptionCancel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvana::crypto {
namespace {

using FileType = CryptoConstants::FileType;

TEST(CryptoConstants, FileTypeByNameSuffix)
{
    struct Case {
        const char* name;
        FileType type;
        // Expected answer of hasKeyOrOverflowExtension; in this table it is true exactly where the
        // type is key or overflow.
        bool keyOrOverflow;
    };
    const std::vector<Case> cases{
        {"abc.d", FileType::data, false},
        {"abc.k", FileType::key, true},
        {"abc.n", FileType::overflow, true},
        {"abc.c", FileType::rootDirectory, false},
        {"abc.c.d", FileType::data, false},  // only the last suffix counts
        {"abc.d.k", FileType::key, true},
        {"abc.D", FileType::unknown, false}, // case-sensitive
        {"abc.K", FileType::unknown, false},
        {"abc", FileType::unknown, false},
        {"abc.dat", FileType::unknown, false},
        {"abcd", FileType::unknown, false},
        {"", FileType::unknown, false},
        {".k", FileType::key, true},
    };
    for (const auto& [name, type, keyOrOverflow] : cases) {
        EXPECT_EQ(CryptoConstants::fileType(name), type) << name;
        EXPECT_EQ(hasKeyOrOverflowExtension(name), keyOrOverflow) << name;
    }
}

TEST(CryptoConstants, FileExtensionOfEachKind)
{
    EXPECT_EQ(CryptoConstants::fileExtension(FileType::data), ".d");
    EXPECT_EQ(CryptoConstants::fileExtension(FileType::key), ".k");
    EXPECT_EQ(CryptoConstants::fileExtension(FileType::overflow), ".n");
    EXPECT_EQ(CryptoConstants::fileExtension(FileType::rootDirectory), ".c");
    // Round trip: "name" plus the suffix of a type must classify as that type again. The unknown
    // type is left out because its extension is random text, checked in the next test.
    for (const auto type : {FileType::data, FileType::key, FileType::overflow, FileType::rootDirectory}) {
        EXPECT_EQ(CryptoConstants::fileType("name" + CryptoConstants::fileExtension(type)), type);
    }
}

TEST(CryptoConstants, UnknownExtensionIsANewRandomTextOnEveryRead)
{
    const auto first = CryptoConstants::fileExtension(FileType::unknown);
    const auto second = CryptoConstants::fileExtension(FileType::unknown);
    EXPECT_NE(first, second);
    for (const auto& text : {first, second}) {
        // 108 is 3 * 36. The assertion stops the test on another length, since the last substr
        // below starts at 72 and needs 36 characters.
        ASSERT_EQ(text.size(), 108u);
        EXPECT_EQ(CryptoConstants::fileType("name" + text), FileType::unknown) << text;
        // Three UUID texts: 8-4-4-4-12 upper-case hexadecimal digits each.
        for (std::size_t uuid = 0; uuid < 3; ++uuid) {
            const auto part = text.substr(uuid * 36, 36);
            for (std::size_t index = 0; index < part.size(); ++index) {
                const char c = part[index];
                // Hyphens follow the groups of 8, 4, 4 and 4 digits: 8, then 8 + 1 + 4 = 13, then
                // 18 and 23.
                if (index == 8 || index == 13 || index == 18 || index == 23) {
                    EXPECT_EQ(c, '-') << part;
                } else {
                    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << part;
                }
            }
            EXPECT_EQ(part[14], '4') << part; // version 4 (random)
        }
    }
}

TEST(ChunkOffset, Initialisers)
{
    EXPECT_EQ(ChunkOffset(10, 20).chunkSize, 10u);
    EXPECT_EQ(ChunkOffset(10, 20).offset, 20u);
    EXPECT_EQ(ChunkOffset::atOffset(7), ChunkOffset(0, 7));
}

TEST(DecryptionCancel, StaysCancelledOnceCancelledFromAnyThread)
{
    DecryptionCancel token;
    EXPECT_FALSE(token.isCancelled());

    // A reader polls as a running decryption would while others cancel.
    std::atomic<bool> seen{false};
    std::thread reader([&] {
        // Ends only once a cancel from another thread becomes visible here; otherwise the join of
        // the reader would hang.
        while (!token.isCancelled()) {
            std::this_thread::yield();
        }
        seen = true;
    });
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 4; ++i) {
        // Four threads cancel the same token, so overlapping and repeated calls must be harmless.
        cancellers.emplace_back([&] { token.cancel(); });
    }
    for (auto& thread : cancellers) {
        thread.join();
    }
    reader.join();
    EXPECT_TRUE(seen);
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
}

} // namespace
} // namespace korvana::crypto
