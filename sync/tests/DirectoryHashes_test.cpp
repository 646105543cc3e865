/*
 * Checks that a directory's content hash is the sum, modulo 2^160, of the digests of its children.
 * Child texts are wrapped as hash objects by `simple` and passed to `DirectoryContentHash::make`,
 * and the result is compared with literal digests or with totals from `sumOf`. Further tests feed
 * in real file hashes, cover empty directories and texts read back through `fromStored`, and pin
 * the errors given for malformed input. The tests share only the constant `hashedDirectory`, so
 * they can run in any order.
 */
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryMetaOnlyHash.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/hashes/SimpleHash.h>

#include <KorvanaCommon/Sha1.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

// Identifies the directory being hashed. The expected digests are computed from the children
// alone, so this value does not enter the sums.
const ItemIdentifier hashedDirectory{"9"};

// Takes the list by value so that the texts can be moved out of it. Texts are not validated here,
// which lets the failure test pass malformed ones through to `make`.
DirectoryContentHash::Hashes simple(std::vector<std::string> texts)
{
    DirectoryContentHash::Hashes hashes;
    for (auto& text : texts) {
        hashes.push_back(std::make_shared<SimpleHash>(std::move(text)));
    }
    return hashes;
}

// Adds 40-digit texts as 160-bit numbers, written independently of `summed`.
std::string sumOf(const std::vector<std::string>& texts)
{
    // One entry per byte of a 160-bit number, most significant first. Entries are wider than a
    // byte so that an addition cannot overflow before the carry is split off: the largest is 255 +
    // 255 + 1 = 511.
    std::vector<unsigned> total(20, 0);
    for (const auto& text : texts) {
        // The result is dereferenced without a check, so callers must pass well-formed 40-digit
        // texts.
        const auto bytes = *common::transformSHA1ToBytes(text);
        unsigned carry = 0;
        // Runs from the last byte to the first because carries move towards the most significant
        // end. For two texts of forty "e", the last byte gives 238 + 238 = 476, stored as 220 (dc)
        // with carry 1, and the next gives 477, stored as 221 (dd). The carry left after index 0
        // is dropped, which makes the sum modulo 2^160.
        for (int index = 19; index >= 0; --index) {
            const unsigned value = total[static_cast<std::size_t>(index)] + bytes[static_cast<std::size_t>(index)] + carry;
            total[static_cast<std::size_t>(index)] = value % 256;
            carry = value / 256;
        }
    }
    // Narrowing loses nothing, since each entry was reduced modulo 256.
    std::vector<std::uint8_t> bytes(total.begin(), total.end());
    return common::hexString(bytes);
}

TEST(DirectoryContentHashTest, SumsTheChildrensContentAndMetaHashes)
{
    const std::string ones(40, 'f');
    const std::string e40(40, 'e');
    const std::string a = common::sha1String(std::string_view("a"));
    const std::string b = common::sha1String(std::string_view("b"));
    const std::string c = common::sha1String(std::string_view("c"));
    const std::string d = common::sha1String(std::string_view("d"));
    struct Case {
        const char* name;
        std::vector<std::string> content;
        std::vector<std::string> meta;
        std::string expected;
    };
    // Most expected values can be worked out by hand: forty "f" is 2^160 - 1, so twice that wraps
    // to 2^160 - 2, which is 39 "f" and an "e".
    const std::vector<Case> cases{
        // One file with both hashes missing, local and remote placeholders.
        {"local placeholders", {ones}, {ones}, std::string(39, 'f') + "e"},
        {"remote placeholders", {e40}, {e40}, std::string(39, 'd') + "c"},
        // A sum of zero is a text of forty "0", not the empty text.
        {"sum wraps to zero", {ones}, {"0000000000000000000000000000000000000001"}, std::string(zeroHash)},
        {"two files", {a, b}, {c, d}, sumOf({a, b, c, d})},
        // An empty child directory is stored as the zero hash and adds nothing.
        {"empty child directory", {a, std::string(zeroHash)}, {c, d}, sumOf({a, c, d})},
        // Upper-case stored texts read as the same digests.
        {"upper-case child", {"A9993E364706816ABA3E25717850C26C9CD0D89D"}, {},
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& testCase : cases) {
        auto hash = DirectoryContentHash::make(hashedDirectory, HashLocation::local, simple(testCase.content),
                                               simple(testCase.meta));
        // A fatal assertion, because the lines below dereference `hash`. It ends the whole test,
        // so later cases do not run.
        ASSERT_TRUE(hash) << testCase.name;
        EXPECT_EQ(hash->string(), testCase.expected) << testCase.name;
        // With children present, `hashString` equals `string` even when the sum is zero. Only the
        // directory without children, tested further down, gives an empty text here.
        EXPECT_EQ(hash->hashString(), testCase.expected) << testCase.name;
        EXPECT_EQ(common::hexString(*hash->bytes()), testCase.expected) << testCase.name;
        EXPECT_EQ(hash->type(), HashType::directoryContentHash);

        // Neither the order of the children nor which list a digest is in matters.
        std::vector<std::string> all = testCase.content;
        all.insert(all.end(), testCase.meta.begin(), testCase.meta.end());
        std::reverse(all.begin(), all.end());
        // For a, b, c, d the reversed list splits into d, c as content and b, a as meta. A single
        // digest gives a split of 0, so it moves from the content list to the meta list.
        const std::size_t split = all.size() / 2;
        auto shuffled = DirectoryContentHash::make(
            hashedDirectory, HashLocation::local, simple({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(split)}),
            simple({all.begin() + static_cast<std::ptrdiff_t>(split), all.end()}));
        ASSERT_TRUE(shuffled);
        EXPECT_EQ(shuffled->string(), testCase.expected) << testCase.name;
    }
}

TEST(DirectoryContentHashTest, RealChildHashesTakePart)
{
    // The records a directory content hash is built from in practice: a file's
    // top content node and its meta hash.
    const auto content = std::make_shared<FileContentHash>(ItemIdentifier("1"), HashLocation::local,
                                                           ContentHashType::topLevel,
                                                           "12ccadb89f6233aec61c98c54b99e8bf80b003fb", 0, 0);
    auto meta = FileMetaHash::make(ItemIdentifier("1"), std::string(40, '0'), 0.0, 3, HashLocation::local);
    ASSERT_TRUE(meta);
    // `make` takes shared pointers, so the meta hash is copied out of its result into a new one.
    auto hash = DirectoryContentHash::make(hashedDirectory, HashLocation::local, {content},
                                           {std::make_shared<FileMetaHash>(*meta)});
    ASSERT_TRUE(hash);
    // The meta digest is taken from the object itself, so this test does not depend on how a
    // file's meta hash is computed.
    EXPECT_EQ(hash->string(), sumOf({"12ccadb89f6233aec61c98c54b99e8bf80b003fb", meta->string()}));
}

TEST(DirectoryContentHashTest, EmptyDirectoryAndStoredTexts)
{
    // Without children the two text accessors differ: `hashString` is empty while `string` gives
    // the zero hash, and the bytes are twenty zeros.
    auto empty = DirectoryContentHash::make(hashedDirectory, HashLocation::remote, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->hashString(), "");
    EXPECT_EQ(empty->string(), zeroHash);
    EXPECT_EQ(*empty->bytes(), HashBytes(20, 0));
    EXPECT_EQ(empty->location(), HashLocation::remote);

    // Read back from the database an empty directory is forty "0".
    const auto stored = DirectoryContentHash::fromStored(hashedDirectory, HashLocation::local, empty->string());
    EXPECT_EQ(*stored.bytes(), HashBytes(20, 0));

    const auto upper = DirectoryContentHash::fromStored(hashedDirectory, HashLocation::local, std::string(40, 'A'));
    EXPECT_EQ(upper.string(), std::string(40, 'a'));
    // `fromStored` accepts a malformed text without reporting it. The error only appears when
    // `bytes` is called.
    const auto broken = DirectoryContentHash::fromStored(hashedDirectory, HashLocation::local, "abc");
    ASSERT_FALSE(broken.bytes());
    EXPECT_EQ(broken.bytes().error().message(), "Cannot transform abc into bytes");

    // The meta-only record reads its text the same way.
    const DirectoryMetaOnlyHash metaOnlyEmpty(hashedDirectory, HashLocation::local, "");
    // An empty text handed to this constructor reads as the zero hash, unlike an empty child text,
    // which makes `DirectoryContentHash::make` fail.
    EXPECT_EQ(metaOnlyEmpty.string(), zeroHash);
    EXPECT_EQ(*metaOnlyEmpty.bytes(), HashBytes(20, 0));
    EXPECT_EQ(metaOnlyEmpty.type(), HashType::directoryMetaOnlyHash);
    const auto metaOnlyBroken = DirectoryMetaOnlyHash::fromStored(hashedDirectory, HashLocation::local, "xyz");
    ASSERT_FALSE(metaOnlyBroken.bytes());
    EXPECT_EQ(metaOnlyBroken.bytes().error().message(), "Cannot transform xyz into bytes");
}

TEST(DirectoryContentHashTest, ABrokenChildFailsTheWhole)
{
    // A valid digest placed beside the broken ones, so that the failure can only come from the
    // malformed child.
    const std::string good(40, '1');
    struct Case {
        const char* name;
        std::vector<std::string> content;
        std::vector<std::string> meta;
        std::string message;
    };
    for (const Case& testCase : std::vector<Case>{
             {"empty text", {good, ""}, {good}, "Cannot transform  to bytes"},
             {"malformed meta", {good}, {"xyz"}, "Cannot transform xyz to bytes"},
             // The content list is read first.
             {"first failure wins", {"first"}, {"second"}, "Cannot transform first to bytes"},
         }) {
        auto hash = DirectoryContentHash::make(hashedDirectory, HashLocation::local, simple(testCase.content),
                                               simple(testCase.meta));
        ASSERT_FALSE(hash) << testCase.name;
        EXPECT_EQ(hash.error().kind(), HashError::Kind::invalidHashFormat);
        // The message quotes the offending text, hence the two spaces in the empty case. It says
        // "to bytes", whereas the stored records above say "into bytes".
        EXPECT_EQ(hash.error().message(), testCase.message) << testCase.name;
    }
}

} // namespace
} // namespace korvana::sync
