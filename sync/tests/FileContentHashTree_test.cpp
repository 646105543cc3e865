/*
 * Drives the hash tree code without real files, through a scripted reader, byte pieces and
 * hand-made nodes. The reading tests vary how many bytes a read returns, where it fails and
 * whether the length matches the declared one, and compare the result with the reference model or
 * expect a certain error. The builder tests hand over the same bytes by append or lend and expect
 * the tree that compute gives. The last tests combine single nodes with FileContentHash::make and
 * check its order of checks and how child positions enter the hash. The range buffer test uses a
 * pool shared across the process, so it clears the pool before and after itself.
 */
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/hashes/RootLevelFileContentHash.h>
#include <KorvanaSync/hashes/SimpleHash.h>

#include "support/ReferenceContentTree.h"

#include <KorvanaPlatform/BodyBufferPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

using testing::ReferenceContent;
using testing::referenceHex;
using testing::referenceNode;

// node() below uses the same text as its default identifier.
const ItemIdentifier fileIdentifier{"4242"};

// Hands out `content` in reads of at most `chunk` bytes; after `failAfter`
// bytes every read fails with EIO. Counts the bytes handed out.
class ScriptedReader final : public FileContentReader {
public:
    // With the default failAfter no read fails, as no content reaches SIZE_MAX bytes.
    ScriptedReader(std::string content, std::size_t chunk, std::size_t failAfter = SIZE_MAX)
        : content_(std::move(content))
        , chunk_(chunk)
        , failAfter_(failAfter)
    {
    }

    common::Result<std::size_t, FileSystemError> read(std::span<std::uint8_t> buffer) override
    {
        // Tested before any copying, so 0 fails the very first read. A value equal to the content
        // size lets all bytes through and fails the read that would have reported the end.
        if (position_ >= failAfter_) {
            ++failedReads;
            return std::unexpected(FileSystemError::fromErrno(EIO, std::filesystem::path("/scripted")));
        }
        // The smallest limit wins. 4097 bytes in chunks of 1000 come as four reads of 1000, one of
        // 97 and then 0, the sign for end of file. With failAfter 5000 a read stops at byte 5000
        // and the next one fails. The differences cannot wrap, because position_ never passes
        // either limit.
        const std::size_t count =
            std::min({buffer.size(), chunk_, content_.size() - position_, failAfter_ - position_});
        std::memcpy(buffer.data(), content_.data() + position_, count);
        position_ += count;
        return count;
    }

    std::size_t position() const { return position_; }
    // Public so that a test can tell whether reading went on after a failure.
    int failedReads = 0;

private:
    std::string content_;
    std::size_t chunk_;
    std::size_t failAfter_;
    // Bytes handed out so far, at most content_.size() and at most failAfter_. A failed read
    // leaves it unchanged.
    std::size_t position_ = 0;
};

std::string bytesOf(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        // The low byte repeats every 256 indices, so full blocks of 4096 bytes are all alike.
        // Content of a smaller size is also a prefix of content of a larger one, which matters
        // where buffers are reused.
        bytes[index] = static_cast<char>(index * 7 + 3);
    }
    return bytes;
}

TEST(FileContentHashTreeReadingTest, ShortReadsGiveTheSameTree)
{
    // The file system may hand out fewer bytes than asked at any point, ends
    // of reads falling inside blocks and across ranges; a small file is
    // hashed block by block as it is read, a file of many ranges has its
    // ranges hashed on helper threads.
    struct Case {
        std::size_t size;
        std::size_t chunk;
    };
    constexpr std::size_t mebibyte = 1024 * 1024;
    // Chunks of 1000 cross a block border within the fifth read, bytes 4000 to 5000. 3 * 4096 + 1
    // ends each read one byte further into a block than the last. The sizes range from one level-1
    // range to twelve, and all exceed one block, so each tree has a level 1.
    for (const Case& testCase : std::vector<Case>{{4097, 1000},
                                                  {mebibyte, 1000},
                                                  {mebibyte + 1, 65543},
                                                  {2 * mebibyte + 4097, 1000},
                                                  {2 * mebibyte + 4097, 3 * 4096 + 1},
                                                  {11 * mebibyte + 4097, 1000}}) {
        const std::size_t size = testCase.size;
        SCOPED_TRACE(::testing::Message() << size << " bytes in reads of " << testCase.chunk);
        const std::string content = bytesOf(size);
        // Limited by the caller's buffer alone, so its reads are as long as the buffer allows.
        ScriptedReader whole(content, SIZE_MAX);
        ScriptedReader dribble(content, testCase.chunk);
        auto expected = FileContentHashTree::compute(fileIdentifier, static_cast<std::int64_t>(content.size()), whole);
        auto actual = FileContentHashTree::compute(fileIdentifier, static_cast<std::int64_t>(content.size()), dribble);
        ASSERT_TRUE(expected && actual);
        // Writes each node as level/block and text, in tree order, so one comparison covers order,
        // positions and hashes and prints readably when it fails.
        const auto texts = [](const FileContentHashTree& tree) {
            std::vector<std::string> result;
            for (const auto& node : tree.nodes()) {
                result.push_back(std::to_string(node.hashLevel()) + "/" + std::to_string(node.blockNumber()) + " " +
                                 std::string(node.string()));
            }
            return result;
        };
        EXPECT_EQ(texts(*actual), texts(*expected));
        const auto reference = ReferenceContent::dense(content);
        const auto levelOne = actual->nodes(1);
        // Rounded up: 4097 bytes give 1, 1 MiB + 1 gives 2 and 2 MiB + 4097 gives 3.
        ASSERT_EQ(levelOne.size(), (size + mebibyte - 1) / mebibyte);
        for (const auto& node : levelOne) {
            // Two trees could agree and both be wrong, so the nodes are also held against the
            // reference model.
            EXPECT_EQ(node.string(), referenceHex(referenceNode(reference, 1, node.blockNumber()))) << node.blockNumber();
        }
        EXPECT_EQ(actual->topLevelHash().string(), referenceHex(referenceNode(reference, actual->topLevel(), 0)));
    }
}

TEST(FileContentHashTreeReadingTest, RangeBuffersAreReusedWithoutTheirOldBytesReachingATree)
{
    // Large range buffers come from the shared body pool and go back to it,
    // also when a read fails: each file after the first is read into storage
    // that held another file's bytes, in reads that end inside blocks, and is
    // hashed on the reading thread or on helpers.
    struct Case {
        std::size_t size;
        bool failing;
    };
    constexpr std::size_t mebibyte = 1024 * 1024;
    auto& pool = platform::BodyBufferPool::shared();
    // The pool is shared by the process; emptying it keeps buffers left by other tests out of the
    // counts below.
    pool.clear();
    char seed = 0;
    // The order matters. Smaller files follow larger ones, and each failing file is followed by a
    // succeeding one, so that stale bytes lie behind or under the new content when it is hashed.
    for (const Case& testCase : std::vector<Case>{{mebibyte, false},
                                                  {700 * 1024, false},
                                                  {3 * mebibyte + 10, true},
                                                  {mebibyte - 1, false},
                                                  {3 * mebibyte + 10, false},
                                                  {9 * mebibyte + 4097, true},
                                                  {9 * mebibyte + 4097, false},
                                                  {mebibyte + 1, false}}) {
        SCOPED_TRACE(::testing::Message() << testCase.size << (testCase.failing ? " failing" : ""));
        std::string content = bytesOf(testCase.size);
        // Adds 29 for each case, giving eight different values up to 232 for the eight cases.
        seed = static_cast<char>(seed + 29);
        // Without this the files would share their leading bytes, and old bytes left in a reused
        // buffer would equal the new ones and go unnoticed.
        for (auto& byte : content) {
            byte = static_cast<char>(byte ^ seed);
        }
        // Taken before the computation, which may borrow from the pool and must return what it
        // borrowed.
        const std::size_t keptBefore = pool.keptBuffers();
        // Reads of 65543 bytes, sixteen blocks and 7 bytes, end inside blocks. A failing reader
        // stops 5000 bytes before the end, so earlier ranges have been read by then: for 3 MiB +
        // 10 the failure falls in the third range.
        ScriptedReader reader(content, 65543, testCase.failing ? testCase.size - 5000 : SIZE_MAX);
        auto tree = FileContentHashTree::compute(fileIdentifier, static_cast<std::int64_t>(content.size()), reader);
        // Checked ahead of the failing branch, so it covers both outcomes. The minimum of 1 is for
        // the first case, which starts with an empty pool.
        EXPECT_GE(pool.keptBuffers(), std::max<std::size_t>(keptBefore, 1)) << "a range buffer was not given back";
        if (testCase.failing) {
            EXPECT_FALSE(tree);
            continue;
        }
        ASSERT_TRUE(tree);
        const auto reference = ReferenceContent::dense(content);
        for (const auto& node : tree->nodes(1)) {
            EXPECT_EQ(node.string(), referenceHex(referenceNode(reference, 1, node.blockNumber()))) << node.blockNumber();
        }
        EXPECT_EQ(tree->topLevelHash().string(), referenceHex(referenceNode(reference, tree->topLevel(), 0)));
    }
    // Leaves no large buffers behind for the tests that follow.
    pool.clear();
}

TEST(FileContentHashTreeReadingTest, AReadFailureFailsTheWholeComputation)
{
    // Failures in the first range, in a later range, and at the end-of-file
    // check, for a file hashed on the reading thread and one hashed on
    // helpers: none of them may leave a tree behind.
    struct Case {
        std::size_t size;
        std::size_t failAfter;
    };
    // Four level-1 ranges, the last one with 10 bytes; the large size has eleven.
    constexpr std::size_t small = 3 * 1024 * 1024 + 10;
    constexpr std::size_t large = 10 * 1024 * 1024 + 10;
    // A failAfter of 2 MiB + 1 lets one byte of the third range through. Where it equals the size,
    // all content has arrived and just the check for the end fails, which must still discard a
    // tree that is otherwise complete.
    for (const Case& testCase : std::vector<Case>{{small, 0},
                                                  {small, 5000},
                                                  {small, 2 * 1024 * 1024 + 1},
                                                  {small, small},
                                                  {large, 6 * 1024 * 1024 + 1},
                                                  {large, large}}) {
        SCOPED_TRACE(::testing::Message() << testCase.size << " failing after " << testCase.failAfter);
        ScriptedReader reader(bytesOf(testCase.size), 64 * 1024, testCase.failAfter);
        auto tree = FileContentHashTree::compute(fileIdentifier, static_cast<std::int64_t>(testCase.size), reader);
        ASSERT_FALSE(tree);
        ASSERT_NE(tree.error().fileSystemError(), nullptr);
        // The errno of the reader has to come through unchanged, not turned into a hash error.
        EXPECT_TRUE(tree.error().fileSystemError()->isSystemError(EIO));
        // Neither a retry nor a read for a later range may follow, even when helpers are still
        // hashing earlier ranges.
        EXPECT_EQ(reader.failedReads, 1) << "the first failure ends the reading";
    }
}

TEST(FileContentHashTreeReadingTest, AFileThatChangesLengthWhileReadFails)
{
    struct Case {
        const char* name;
        std::size_t declaredSize;
        std::size_t actualSize;
    };
    // A file that shrank shows as an early read of 0 bytes. One that grew shows only when a read
    // after the declared size still returns something, so that read is needed even for a declared
    // size of 0.
    for (const Case& testCase : std::vector<Case>{
             {"shrank inside a block", 3000, 2000},
             {"shrank by a range", 3 * 1024 * 1024, 2 * 1024 * 1024},
             {"grew by a byte", 4096, 4097},
             {"grew past a range", 1024 * 1024, 1024 * 1024 + 1},
             {"shrank by ranges while hashed on helpers", 12 * 1024 * 1024, 9 * 1024 * 1024 + 5},
             {"grew while hashed on helpers", 9 * 1024 * 1024, 9 * 1024 * 1024 + 1},
             {"empty file grew", 0, 1},
         }) {
        SCOPED_TRACE(testCase.name);
        // 100000 is no multiple of 4096 (24 blocks and 1696 bytes), so the reads do not line up
        // with blocks or ranges.
        ScriptedReader reader(bytesOf(testCase.actualSize), 100000);
        auto tree =
            FileContentHashTree::compute(fileIdentifier, static_cast<std::int64_t>(testCase.declaredSize), reader);
        ASSERT_FALSE(tree);
        // No read failed here, so the error is a hash error; it reaches the sync resolver as a bad
        // hash.
        ASSERT_NE(tree.error().hashError(), nullptr);
        EXPECT_EQ(tree.error().hashError()->kind(), HashError::Kind::unexpectedSituation);
        EXPECT_EQ(tree.error().toSyncResolverError().kind(), SyncResolverError::Kind::badHash);
    }
}

TEST(FileContentHashTreeBuilderTest, BytesHandedInPiecesGiveTheTreeOfTheFile)
{
    // A download hands its bytes over in ranges of any length: pieces that
    // end inside a block, cross level-1 ranges, or cover several at once,
    // for files hashed on the calling thread and on helpers.
    struct Case {
        std::size_t size;
        // Lengths, used in turn; the last piece is cut to what remains.
        std::vector<std::size_t> pieces; // repeated until the file is done
    };
    constexpr std::size_t mebibyte = 1024 * 1024;
    // For 3 MiB + 10 the pieces 4095 and 1 MiB + 3 end at 4095, 1052674, 1056769, 2105348 and
    // 2109443, crossing range borders at different depths, and the last is cut to 1036295 bytes.
    // Pieces of 5 MiB cover several ranges at once. The empty file gets no piece at all and goes
    // straight to finish.
    for (const Case& testCase : std::vector<Case>{{0, {1}},
                                                  {4096, {1, 4095}},
                                                  {4097, {4096, 1}},
                                                  {3 * mebibyte + 10, {4095, mebibyte + 3}},
                                                  {11 * mebibyte + 4097, {5 * mebibyte}},
                                                  {11 * mebibyte + 4097, {1, 3 * mebibyte, 700}}}) {
        // Lent pieces come from one buffer that is overwritten for the next
        // piece once the builder has let go of it, as a download's answers do.
        for (const bool lend : {false, true}) {
            SCOPED_TRACE(::testing::Message() << testCase.size << " bytes in pieces of " << testCase.pieces.front()
                                              << (lend ? ", lent" : ", copied"));
            const std::string content = bytesOf(testCase.size);
            ScriptedReader reader(content, SIZE_MAX);
            auto expected =
                FileContentHashTree::compute(fileIdentifier, static_cast<std::int64_t>(content.size()), reader);
            // The size is fixed up front: append and lend refuse bytes beyond it, and finish
            // refuses fewer.
            auto builder = FileContentHashTreeBuilder::make(static_cast<std::int64_t>(content.size()));
            ASSERT_TRUE(expected && builder);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
            std::vector<std::uint8_t> answer;
            for (std::size_t offset = 0, piece = 0; offset < content.size(); ++piece) {
                const std::size_t wanted = testCase.pieces[piece % testCase.pieces.size()];
                const std::size_t count = std::min(wanted, content.size() - offset);
                if (lend) {
                    answer.assign(bytes + offset, bytes + offset + count);
                    // The builder gets a view of the caller's storage here, which therefore has to
                    // stay alive and unchanged until waitForLent returns.
                    ASSERT_TRUE(builder->lend(answer));
                    builder->waitForLent();
                    // Must follow waitForLent. If the builder still read the lent bytes later, it
                    // would hash 0xEE values and the nodes would differ from the expected ones.
                    std::fill(answer.begin(), answer.end(), std::uint8_t{0xEE});
                } else {
                    ASSERT_TRUE(builder->append(std::span(bytes + offset, count)));
                }
                offset += count;
            }
            EXPECT_EQ(builder->received(), static_cast<std::int64_t>(content.size()));
            auto built = builder->finish(fileIdentifier);
            ASSERT_TRUE(built) << built.error().description();
            EXPECT_EQ(built->topLevel(), expected->topLevel());
            // Keeps the loop below within both node lists.
            ASSERT_EQ(built->nodes().size(), expected->nodes().size());
            for (std::size_t index = 0; index < built->nodes().size(); ++index) {
                const auto& node = built->nodes()[index];
                const auto& wanted = expected->nodes()[index];
                EXPECT_EQ(node.string(), wanted.string()) << index;
                EXPECT_EQ(node.hashLevel(), wanted.hashLevel()) << index;
                EXPECT_EQ(node.blockNumber(), wanted.blockNumber()) << index;
                EXPECT_EQ(node.type(), wanted.type()) << index;
            }
        }
    }
}

TEST(FileContentHashTreeBuilderTest, MoreOrFewerBytesThanTheSizeGiveNoTree)
{
    constexpr std::size_t size = 9 * 1024 * 1024 + 5; // hashed on helpers
    // One byte longer than the declared size, so that the piece that is too long points at real
    // memory.
    const std::string content = bytesOf(size + 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());

    auto longer = FileContentHashTreeBuilder::make(size);
    ASSERT_TRUE(longer);
    ASSERT_TRUE(longer->append(std::span(bytes, size - 10)));
    // 11 bytes where 10 are left. The piece is refused as a whole rather than cut to the ten that
    // would fit.
    const auto refused = longer->append(std::span(bytes + size - 10, 11));
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().hashError(), nullptr);
    EXPECT_EQ(refused.error().hashError()->kind(), HashError::Kind::unexpectedSituation);
    EXPECT_EQ(longer->received(), static_cast<std::int64_t>(size - 10)) << "a refused piece is not taken";
    // Lending follows the same limit and must leave the count alone too.
    EXPECT_FALSE(longer->lend(std::span(bytes + size - 10, 11))) << "lent, too";
    EXPECT_EQ(longer->received(), static_cast<std::int64_t>(size - 10));

    auto shorter = FileContentHashTreeBuilder::make(size);
    ASSERT_TRUE(shorter);
    // One byte short. The builder cannot know that no more will come, so finish is the call that
    // reports it.
    ASSERT_TRUE(shorter->append(std::span(bytes, size - 1)));
    auto tree = shorter->finish(fileIdentifier);
    ASSERT_FALSE(tree);
    ASSERT_NE(tree.error().hashError(), nullptr);
    EXPECT_EQ(tree.error().hashError()->kind(), HashError::Kind::unexpectedSituation);

    // One value below zero and one above the maximum. The builder is refused at make, before any
    // bytes can be handed in.
    for (const std::int64_t refusedSize : {std::int64_t{-1}, FileContentHashTree::maximumFileSize + 1}) {
        auto none = FileContentHashTreeBuilder::make(refusedSize);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().hashError()->kind(), HashError::Kind::unfulfilledRequirement);
    }
}

// compute checks the declared size just as the builder does and gives the same kind of error,
// distinct from the one for a length that does not match.
TEST(FileContentHashTreeReadingTest, RefusesSizesWithoutATree)
{
    for (const std::int64_t size : {std::int64_t{-1}, FileContentHashTree::maximumFileSize + 1}) {
        ScriptedReader reader("", 1);
        auto tree = FileContentHashTree::compute(fileIdentifier, size, reader);
        ASSERT_FALSE(tree);
        ASSERT_NE(tree.error().hashError(), nullptr);
        EXPECT_EQ(tree.error().hashError()->kind(), HashError::Kind::unfulfilledRequirement);
        EXPECT_EQ(reader.position(), 0U) << "nothing is read";
    }
}

// A stored-style node without children. It takes the level before the block, while the
// FileContentHash constructor takes the block before the level.
std::shared_ptr<const MultiLevelHash> node(std::string text, std::uint64_t level, std::uint64_t block,
                                           std::string identifier = "4242",
                                           HashLocation location = HashLocation::local)
{
    return std::make_shared<FileContentHash>(ItemIdentifier(std::move(identifier)), location,
                                             ContentHashType::partial, std::move(text), block, level);
}

// The first broken requirement decides the error, and callers see its exact message, so the order
// of the checks is part of the behaviour.
TEST(FileContentHashTest, RequirementsAreCheckedInOrder)
{
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    struct Case {
        const char* name;
        FileContentHash::LowerLevelBlocks children;
        std::uint64_t level;
        HashError::Kind kind;
        std::string message;
    };
    // Several cases break more than one rule, and the expected message shows which check runs
    // first. The level 0 case also has a child that is not one level lower, yet the level itself
    // is reported. The text that is not hexadecimal passes all checks on level, block and owner
    // and fails once it is turned into bytes.
    const std::vector<Case> cases{
        {"level 0", {node(a, 0, 0)}, 0, HashError::Kind::wrongHashLevel, "The hash level needs to be at least 1"},
        {"no children", {}, 2, HashError::Kind::invalidBlocksComposition,
         "Cannot generate a hash with no lower level hashes"},
        {"children of level 0 for level 2", {node(a, 0, 0), node(b, 0, 1)}, 2,
         HashError::Kind::invalidBlocksComposition, "All the blocks needs to be `hashLevel - 1`"},
        {"same block twice", {node(a, 1, 3), node(b, 1, 3)}, 2, HashError::Kind::invalidBlocksComposition,
         "Each hash from lowerLevelBlocks should have a different blockNumber"},
        {"two items", {node(a, 1, 0), node(b, 1, 1, "7")}, 2, HashError::Kind::invalidBlocksComposition,
         "itemIdentifier and location need to be the same for all blocks"},
        {"two sides", {node(a, 1, 0), node(b, 1, 1, "4242", HashLocation::remote)}, 2,
         HashError::Kind::invalidBlocksComposition, "itemIdentifier and location need to be the same for all blocks"},
        // The level check comes before the duplicate check.
        {"wrong level and duplicate", {node(a, 1, 0), node(b, 0, 0)}, 2, HashError::Kind::invalidBlocksComposition,
         "All the blocks needs to be `hashLevel - 1`"},
        {"child text not hexadecimal", {node(a, 1, 0), node("nothex", 1, 1)}, 2, HashError::Kind::invalidHashFormat,
         "Cannot transform nothex to bytes"},
    };
    for (const auto& testCase : cases) {
        auto built = FileContentHash::make(testCase.children, ContentHashType::partial, 0, testCase.level);
        ASSERT_FALSE(built) << testCase.name;
        EXPECT_EQ(built.error().kind(), testCase.kind) << testCase.name;
        // Several cases share one kind, so only the message tells which check refused.
        EXPECT_EQ(built.error().message(), testCase.message) << testCase.name;
    }
}

// Children are numbered by their place in the list when they are combined, whatever block number
// they carry. The steps below show this with a full range, a gap, a zero child and zeros alone.
TEST(FileContentHashTest, ChildPositionNotBlockNumberIsMixedIn)
{
    // Level-1 node from the 256 level-0 nodes of "4096 zero bytes, abc",
    // built node by node as the database-driven path does.
    const auto content = ReferenceContent::dense(std::string(4096, '\0') + "abc");
    // The same 4099 bytes as content, kept here as raw bytes so that single blocks can be cut out.
    std::vector<std::uint8_t> bytes(4099, 0);
    bytes[4096] = 'a';
    bytes[4097] = 'b';
    bytes[4098] = 'c';
    FileContentHash::LowerLevelBlocks leaves;
    for (std::uint64_t block = 0; block < 256; ++block) {
        // Both ends are limited to the data. Block 0 is 0 to 4096, block 1 is 4096 to 4099, and
        // from block 2 on both are 4099, an empty span that stands for a block past the end.
        const std::size_t start = std::min<std::size_t>(block * 4096, bytes.size());
        const std::size_t end = std::min<std::size_t>(start + 4096, bytes.size());
        auto leaf = RootLevelFileContentHash::fromBlockBytes(
            fileIdentifier, std::span<const std::uint8_t>(bytes).subspan(start, end - start),
            ContentHashType::partial, block);
        ASSERT_TRUE(leaf);
        leaves.push_back(std::make_shared<RootLevelFileContentHash>(*leaf));
    }
    auto levelOne = FileContentHash::make(leaves, ContentHashType::topLevel, 0, 1);
    ASSERT_TRUE(levelOne);
    // The integration tests expect the same text when this content is hashed from a file, so both
    // ways of building a node agree.
    EXPECT_EQ(levelOne->string(), "1435e6f646158dcfd9675c59eed89014281dc252");
    EXPECT_EQ(levelOne->type(), HashType::fileTopLevelContentHash);
    EXPECT_EQ(levelOne->itemIdentifier(), fileIdentifier);
    // A node made from children keeps them; one constructed from stored text has none.
    ASSERT_TRUE(levelOne->lowerLevelHashes());
    EXPECT_EQ(levelOne->lowerLevelHashes()->size(), 256U);

    // With a stored child missing, the children that follow move up a
    // position: blocks 0 and 2 are combined with indices 0 and 1.
    const std::string first = "0123456789abcdef0123456789abcdef01234567";
    const std::string third = "89abcdef0123456789abcdef0123456789abcdef";
    // The list has blocks 0 and 2, the next one blocks 0 and 1. Equal texts prove that the block
    // number plays no part.
    auto gap = FileContentHash::make({node(first, 1, 0), node(third, 1, 2)}, ContentHashType::partial, 0, 2);
    auto packed = FileContentHash::make({node(first, 1, 0), node(third, 1, 1)}, ContentHashType::partial, 0, 2);
    ASSERT_TRUE(gap && packed);
    EXPECT_EQ(gap->string(), packed->string());

    // A zero-hash child adds nothing but keeps its position.
    auto withZero = FileContentHash::make({node(std::string(zeroHash), 1, 0), node(third, 1, 1)},
                                          ContentHashType::partial, 0, 2);
    // The same child at index 0 instead of index 1. Dropping a zero child before combining would
    // make both hashes equal.
    auto alone = FileContentHash::make({node(third, 1, 0)}, ContentHashType::partial, 0, 2);
    ASSERT_TRUE(withZero && alone);
    EXPECT_NE(withZero->string(), alone->string());

    // Only zero hashes: the zero hash.
    auto zeros = FileContentHash::make({node(std::string(zeroHash), 1, 0), node(std::string(zeroHash), 1, 1)},
                                       ContentHashType::partial, 0, 2);
    ASSERT_TRUE(zeros);
    // Positions leave no trace when all children are zero, which is how a hole of any size keeps
    // the zero hash at each level.
    EXPECT_EQ(zeros->string(), zeroHash);
}

TEST(FileContentHashTest, StoredNodesAndComparisonWithTheServer)
{
    const FileContentHash stored(fileIdentifier, HashLocation::local, ContentHashType::topLevel,
                                 "12ccadb89f6233aec61c98c54b99e8bf80b003fb", 0, 0);
    EXPECT_FALSE(stored.lowerLevelHashes());
    EXPECT_EQ(stored.type(), HashType::fileTopLevelContentHash);
    // Level, block and text must all match. The text is compared exactly, so the upper-case form
    // of the same digest counts as different.
    EXPECT_TRUE(stored.isSameHash(0, 0, "12ccadb89f6233aec61c98c54b99e8bf80b003fb"));
    EXPECT_FALSE(stored.isSameHash(1, 0, "12ccadb89f6233aec61c98c54b99e8bf80b003fb"));
    EXPECT_FALSE(stored.isSameHash(0, 0, "12CCADB89F6233AEC61C98C54B99E8BF80B003FB"));

    // The constructor accepts any text; a bad one shows up only when its bytes are asked for.
    const FileContentHash broken(fileIdentifier, HashLocation::local, ContentHashType::partial, "xyz", 0, 1);
    ASSERT_FALSE(broken.bytes());
    EXPECT_EQ(broken.bytes().error().message(), "Cannot transform xyz to bytes");

    // One byte more than a block holds. Shorter input is accepted, as the partial and empty leaves
    // above show, but a longer one is refused rather than cut.
    auto leaf = RootLevelFileContentHash::fromBlockBytes(fileIdentifier, std::vector<std::uint8_t>(4097, 1),
                                                         ContentHashType::partial, 0);
    ASSERT_FALSE(leaf);
    EXPECT_EQ(leaf.error().kind(), HashError::Kind::invalidBlocksComposition);
}

} // namespace
} // namespace korvana::sync
