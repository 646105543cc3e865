/*
 * Computes content hash trees from real files on disk and holds them against the reference model
 * in support/ and against hash texts written out here. A test writes some content into a temporary
 * folder, runs compute, updated or fromNodes, and compares the kept nodes by level, block and
 * text. The update test sets a tree derived from changed ranges beside one computed from scratch,
 * and the storage test feeds a tree's own nodes back in, whole and damaged. Other tests cover
 * opening the file, refused paths and reading a single block. Most tests write to the same path
 * repeatedly, so a tree has to be computed before the next write replaces its content.
 */
#include <KorvanaSync/hashes/ContentTreeArithmetic.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/hashes/RootLevelFileContentHash.h>

#include "support/ReferenceContentTree.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace korvana::sync {
namespace {

using testing::ReferenceContent;
using testing::referenceHex;
using testing::referenceNode;
using testing::referenceTopLevel;
using testing::TempFolder;

// The span of one level-1 node: 256 blocks of 4096 bytes, 256 * 4096 = 1048576.
constexpr std::int64_t oneMiB = 1 << 20;

// Nodes carry this identifier, and fromNodes is expected to refuse a node that has another one.
const ItemIdentifier fileIdentifier{"4242"};

// Byte i of the patterned test files: varied within and across blocks, the
// same rule as the fixed vectors were computed with.
std::string pattern(std::int64_t size)
{
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::int64_t index = 0; index < size; ++index) {
        // The modulus 251 does not divide 4096, so blocks start at different points of the
        // sequence, and the shifted term adds one more per block. Byte 0 is 0, byte 1 is 31, and
        // byte 4096 is (126976 + 1) % 251 = 222. Changing the rule invalidates the written-out
        // hashes of the patterned files.
        bytes[static_cast<std::size_t>(index)] = static_cast<char>((index * 31 + (index >> 12)) % 251);
    }
    return bytes;
}

// Writes the content as a file; untouched ranges stay holes of zeros.
void writeContent(const std::filesystem::path& path, const ReferenceContent& content)
{
    // O_TRUNC matters because callers reuse one path: without it, bytes of the previous content
    // would show through where the new one has holes.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    // pwrite takes its own offset, so patches need not touch each other, and a gap before a patch
    // reads as zeros.
    for (const auto& [offset, bytes] : content.patches) {
        // The ASSERT macros return without a value, which is why this helper has to be void. They
        // end the helper, not the test that called it.
        ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    }
    // Sets the final length after the patches. A content without patches, such as 300 MiB of
    // zeros, gets its whole length from this call and takes hardly any disk space.
    ASSERT_EQ(::ftruncate(descriptor, content.size), 0);
    ::close(descriptor);
}

// One content with the hash expected at the top of its tree. The name goes into the trace of a
// failing check.
struct TreeCase {
    std::string name;
    ReferenceContent content;
    // The top-level hash written out, so that an independent implementation
    // can be checked against the same texts; empty where only the reference
    // model is compared.
    std::string fixedTopLevelHash;
};

// The sizes sit on both sides of the borders where a tree gains a level: 4096 bytes need one block
// and 4097 need two, 1 MiB fits one level-1 node and one byte more does not, and a byte above 256
// MiB needs a third level.
std::vector<TreeCase> treeCases()
{
    return {
        {"empty", ReferenceContent::dense(""), std::string(zeroHash)},
        {"one byte", ReferenceContent::dense("a"), "97e1b896e7c4f525b9d83f0bac88a5d35ad4dd8a"},
        {"abc", ReferenceContent::dense("abc"), "12ccadb89f6233aec61c98c54b99e8bf80b003fb"},
        {"exactly one block", ReferenceContent::dense(std::string(4096, 'a')),
         "8c51fb6a0b587ec95ca74acfa43df7539b486297"},
        {"one block and one byte", ReferenceContent::dense(std::string(4097, 'a')),
         "3a2b54bdb8b9aee00c68b498e8a6bc9e06545d16"},
        {"zeros only", ReferenceContent::dense(std::string(8192, '\0')), std::string(zeroHash)},
        // Only zero bytes, also over two and three levels (holes): the zero hash.
        {"zeros over two levels", ReferenceContent{oneMiB + 1, {}}, std::string(zeroHash)},
        {"zeros above 256 MiB", ReferenceContent{300 * oneMiB, {}}, std::string(zeroHash)},
        {"zero block then abc", ReferenceContent::dense(std::string(4096, '\0') + "abc"),
         "1435e6f646158dcfd9675c59eed89014281dc252"},
        {"exactly 1 MiB", ReferenceContent::dense(pattern(oneMiB)), "ca1abf1d106ecda7dc1f6171cbb2044a251499fd"},
        {"1 MiB and one byte", ReferenceContent::dense(pattern(oneMiB + 1)),
         "ab3db0f93292620a99639c6129ffa43d484de6bf"},
        {"3 MiB and 100 bytes", ReferenceContent::dense(pattern(3 * oneMiB + 100)),
         "c342be32432bc74e45be24e1fd0a21ffdef47000"},
        {"256 MiB and one byte, mostly holes",
         ReferenceContent{256 * oneMiB + 1,
                          {{0, "head"}, {oneMiB + 5, "middle"}, {200 * oneMiB, std::string(5000, 'x')}, {256 * oneMiB, "z"}}},
         "2a5a3fd0454a0c9f134bab7b0c092eb4e0092c09"},
    };
}

// Checks position, type, location, owner and text of each node, not just the top, so that a wrong
// partial node is reported with its own level and block.
TEST(FileContentHashTreeTest, MatchesTheDefinitionOnEveryKeptNode)
{
    TempFolder folder;
    for (const auto& testCase : treeCases()) {
        SCOPED_TRACE(testCase.name);
        const auto path = folder.path() / "file.bin";
        // Each case overwrites the file of the case before it.
        writeContent(path, testCase.content);

        auto tree = FileContentHashTree::compute(fileIdentifier, path);
        ASSERT_TRUE(tree) << tree.error().description();

        const std::uint64_t topLevel = referenceTopLevel(testCase.content.size);
        EXPECT_EQ(tree->topLevel(), topLevel);
        EXPECT_EQ(tree->size(), testCase.content.size);
        // The written-out text and the reference model are two separate checks: a mistake shared
        // by the model and the tree would still differ from the text.
        EXPECT_EQ(tree->topLevelHash().string(), testCase.fixedTopLevelHash);
        EXPECT_EQ(tree->topLevelHash().string(), referenceHex(referenceNode(testCase.content, topLevel, 0)));

        // Kept: level 0 alone for a one-block file, else levels 1 to T with
        // every block of each level, by level and block.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expectedPositions;
        // A file of at most one block has no level above its single leaf, so that leaf is the
        // top-level node as well.
        if (topLevel == 0) {
            expectedPositions.emplace_back(0, 0);
        } else {
            // Bytes covered by one node. It grows by 256 before each level is counted: 1 MiB at
            // level 1, 256 MiB at level 2.
            std::int64_t span = 4096;
            for (std::uint64_t level = 1; level <= topLevel; ++level) {
                span *= 256;
                // Rounds up, so a partly filled last range still counts. For 3 MiB + 100 bytes,
                // level 1 gives (3145828 + 1048575) / 1048576 = 4 and level 2 gives 1, five kept
                // nodes in all.
                const std::int64_t count = (testCase.content.size + span - 1) / span;
                for (std::int64_t block = 0; block < count; ++block) {
                    expectedPositions.emplace_back(level, static_cast<std::uint64_t>(block));
                }
            }
        }
        // Has to stop the test on a mismatch, because the loop below indexes the nodes by expected
        // position.
        ASSERT_EQ(tree->nodes().size(), expectedPositions.size());
        for (std::size_t index = 0; index < expectedPositions.size(); ++index) {
            const auto& node = tree->nodes()[index];
            const auto [level, block] = expectedPositions[index];
            ASSERT_EQ(node.hashLevel(), level);
            ASSERT_EQ(node.blockNumber(), block);
            // The type follows from the level alone: just the single node at the top is the
            // top-level hash, those below it are partial.
            EXPECT_EQ(node.type(),
                      level == topLevel ? HashType::fileTopLevelContentHash : HashType::filePartialContentHash);
            EXPECT_EQ(node.location(), HashLocation::local);
            EXPECT_EQ(node.itemIdentifier(), fileIdentifier);
            EXPECT_EQ(node.string(),
                      referenceHex(referenceNode(testCase.content, level, static_cast<std::int64_t>(block))))
                << "level " << level << " block " << block;
        }
        // Storing drops no node; fromNodes depends on getting the complete set back.
        EXPECT_EQ(tree->persistableNodes().size(), tree->nodes().size());
    }
}

// The other table pins down the top of each tree; here the nodes below it are pinned too, so a
// deviation can be traced to one level-1 or level-2 range.
TEST(FileContentHashTreeTest, FixedLowerLevelNodes)
{
    // The partial nodes of two multi-level files, written out for comparison
    // with an independent implementation.
    TempFolder folder;
    const auto path = folder.path() / "file.bin";
    writeContent(path, ReferenceContent::dense(pattern(3 * oneMiB + 100)));
    auto tree = FileContentHashTree::compute(fileIdentifier, path);
    ASSERT_TRUE(tree);
    std::vector<std::string> levelOne;
    for (const auto& node : tree->nodes(1)) {
        levelOne.push_back(node.string());
    }
    // The first text equals the top-level hash of the "exactly 1 MiB" case, since a pattern byte
    // depends on its index alone and both cover the same first 1 MiB. The last one covers just the
    // remaining 100 bytes.
    EXPECT_EQ(levelOne, (std::vector<std::string>{"ca1abf1d106ecda7dc1f6171cbb2044a251499fd",
                                                   "1521c772143e33b4b77f023961ae80c47fc0637c",
                                                   "b2c68ebac238d6a3d2cdea3a8bb34ec5b6388a0a",
                                                   "89e35319e3e51787f3cb7c65b7646b3aef33d4f3"}));

    writeContent(path, ReferenceContent{256 * oneMiB + 1,
                                        {{0, "head"},
                                         {oneMiB + 5, "middle"},
                                         {200 * oneMiB, std::string(5000, 'x')},
                                         {256 * oneMiB, "z"}}});
    tree = FileContentHashTree::compute(fileIdentifier, path);
    ASSERT_TRUE(tree);
    std::vector<std::string> levelTwo;
    for (const auto& node : tree->nodes(2)) {
        levelTwo.push_back(node.string());
    }
    // The first node covers the first 256 MiB and the second covers the single byte "z" after it,
    // so the top of this tree is at level 3.
    EXPECT_EQ(levelTwo, (std::vector<std::string>{"15b4ca94bc068503bcfc8f07099bbb4dbfb6a116",
                                                   "05adb9b17096dffe16808af92794311e269edb9b"}));
    // 256 full ranges of 1 MiB plus one for the last byte; ranges that are holes are kept as nodes
    // too.
    EXPECT_EQ(tree->nodes(1).size(), 257U);
}

TEST(FileContentHashTreeTest, OpensTheFileOnce)
{
    TempFolder folder;
    const auto path = folder.path() / "file.bin";
    writeContent(path, ReferenceContent::dense(pattern(3 * oneMiB + 100)));

    // The kernel reports every open of the file; all events are queued by the
    // time the computation returns.
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Set up after writeContent has finished, because the open done by that helper would be
    // counted as well.
    ASSERT_GE(notify, 0);
    ASSERT_GE(::inotify_add_watch(notify, path.c_str(), IN_OPEN), 0);

    ASSERT_TRUE(FileContentHashTree::compute(fileIdentifier, path));

    int opens = 0;
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(notify, buffer, sizeof buffer);
        // The descriptor does not block, so an empty queue makes read return -1 and ends the loop
        // instead of waiting for further events.
        if (length <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            // An event is followed by len bytes of name, so the step to the next one is not a
            // constant size.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(notify);
    EXPECT_EQ(opens, 1);
}

// An error carries either a file system error or a hash error, and the accessor of the other kind
// returns null. A path that cannot be opened gives the first, a path that exists but is no regular
// file gives the second.
TEST(FileContentHashTreeTest, RefusesWhatIsNoReadableFile)
{
    TempFolder folder;
    auto missing = FileContentHashTree::compute(fileIdentifier, folder.path() / "missing.bin");
    ASSERT_FALSE(missing);
    // Stops here on null, as the next line dereferences the pointer.
    ASSERT_NE(missing.error().fileSystemError(), nullptr);
    EXPECT_TRUE(missing.error().fileSystemError()->isSystemError(ENOENT));
    EXPECT_EQ(missing.error().toSyncResolverError().kind(), SyncResolverError::Kind::notFoundOnFileSystem);

    // The folder exists, so there is no ENOENT to report; the refusal is a hash error that names
    // the path.
    auto directory = FileContentHashTree::compute(fileIdentifier, folder.path());
    ASSERT_FALSE(directory);
    ASSERT_NE(directory.error().hashError(), nullptr);
    EXPECT_EQ(directory.error().hashError()->kind(), HashError::Kind::fileNotFound);
    EXPECT_EQ(directory.error().hashError()->message(), "Impossible to get size for " + folder.path().string());

    // A named pipe is refused without waiting for a writer.
    const auto pipe = folder.path() / "pipe";
    // Opening a pipe for reading normally blocks until a writer appears. With such an open, the
    // test would hang rather than fail.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto fifo = FileContentHashTree::compute(fileIdentifier, pipe);
    ASSERT_FALSE(fifo);
    ASSERT_NE(fifo.error().hashError(), nullptr);
    EXPECT_EQ(fifo.error().hashError()->kind(), HashError::Kind::fileNotFound);
}

// Every kept node of `actual` is that of `expected`, in the same order.
void expectSameTree(const FileContentHashTree& actual, const FileContentHashTree& expected)
{
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_EQ(actual.topLevel(), expected.topLevel());
    // Guards the indexing below. It leaves this helper only, so a caller continues with its next
    // statement.
    ASSERT_EQ(actual.nodes().size(), expected.nodes().size());
    for (std::size_t index = 0; index < actual.nodes().size(); ++index) {
        const auto& node = actual.nodes()[index];
        const auto& wanted = expected.nodes()[index];
        // Comparing one tuple reports level, block, type and text together when any of them
        // differs.
        EXPECT_EQ(std::tuple(node.hashLevel(), node.blockNumber(), node.type(), node.string()),
                  std::tuple(wanted.hashLevel(), wanted.blockNumber(), wanted.type(), wanted.string()))
            << "node " << index;
    }
}

// Three contents take part: path first holds the old bytes for treeBefore, then the new ones for
// updated to read, while expectedPath holds the new bytes for a full computation.
TEST(FileContentHashTreeTest, AnUpdatedTreeIsTheTreeOfTheRewrittenFile)
{
    // The tree of a file, some of its ranges rewritten and its size changed,
    // made from its tree before and the changed ranges: the tree a full
    // computation gives, node for node.
    struct Case {
        const char* name;
        std::int64_t sizeBefore;
        std::int64_t sizeAfter;
        // Half-open ranges: the upper bound is the first byte not rewritten.
        std::vector<ByteRange> rewritten;
        bool tailLeft = false; // a shorter file not cut yet
    };
    constexpr std::int64_t MiB = oneMiB;
    std::vector<ByteRange> nineRanges;
    for (std::int64_t range = 0; range < 9; ++range) {
        // One byte in each of the first nine level-1 ranges, {77, 78}, {1048653, 1048654} and so
        // on, so nine separate ranges need hashing although nine bytes changed.
        nineRanges.push_back({range * MiB + 77, range * MiB + 78});
    }
    // Each case is a different relation between old and new nodes. {MiB - 5, MiB + 5} dirties the
    // end of one level-1 range and the start of the next. Growing from 100 bytes starts at a tree
    // that has a level-0 node and no level-1 nodes to reuse. Cutting 4 MiB + 7 to 2 MiB leaves two
    // of five level-1 nodes, both unchanged, under a new top.
    const std::vector<Case> cases{
        {"first, middle and short last block", 5 * MiB + 100, 5 * MiB + 100,
         {{0, 1}, {2 * MiB + 4000, 2 * MiB + 4100}, {5 * MiB + 90, 5 * MiB + 100}}},
        {"nothing written", 3 * MiB + 1, 3 * MiB + 1, {}},
        {"across two level-1 ranges", 3 * MiB, 3 * MiB, {{MiB - 5, MiB + 5}}},
        {"longer by the bytes written", 3 * MiB + 10, 4 * MiB + 7, {{3 * MiB + 10, 4 * MiB + 7}}},
        {"shorter, its tail not cut yet", 4 * MiB + 7, 2 * MiB + 5, {}, true},
        {"cut at a range boundary", 4 * MiB + 7, 2 * MiB, {}},
        {"one block grown into a tree", 100, MiB + 1, {{0, MiB + 1}}},
        {"a tree shrunk to one block", 2 * MiB, 4000, {{0, 10}}},
        {"many ranges, hashed on helpers", 11 * MiB + 4097, 11 * MiB + 4097, nineRanges},
    };
    TempFolder folder;
    const auto path = folder.path() / "file.bin";
    const auto expectedPath = folder.path() / "expected.bin";
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string before = pattern(testCase.sizeBefore);
        writeContent(path, ReferenceContent::dense(before));
        // Must come before path is written again below, since this tree stands for the old
        // content.
        auto treeBefore = FileContentHashTree::compute(fileIdentifier, path);
        ASSERT_TRUE(treeBefore);

        std::string after = before;
        // Growth is filled with zeros, so a case that gets longer lists the added bytes in its
        // rewritten ranges.
        after.resize(static_cast<std::size_t>(testCase.sizeAfter));
        for (const auto& range : testCase.rewritten) {
            for (auto index = range.lowerBound; index < range.upperBound; ++index) {
                // Keeps the low byte: index 77 gives 540, stored as 28, where the pattern had 128.
                after[static_cast<std::size_t>(index)] = static_cast<char>(index * 7 + 1);
            }
        }
        writeContent(expectedPath, ReferenceContent::dense(after));
        // With the tail left, the file on disk still has its old 4 MiB + 7 bytes while the tree is
        // wanted for 2 MiB + 5. The size passed to updated decides, not the length of the file.
        const std::string onDisk = testCase.tailLeft ? after + before.substr(after.size()) : after;
        writeContent(path, ReferenceContent::dense(onDisk));

        auto updated = treeBefore->updated(fileIdentifier, testCase.sizeAfter, testCase.rewritten, path);
        ASSERT_TRUE(updated) << updated.error().description();
        auto expected = FileContentHashTree::compute(fileIdentifier, expectedPath);
        ASSERT_TRUE(expected);
        expectSameTree(*updated, *expected);
    }

    // A file that ends before the size, or a link in its place, gives no tree.
    writeContent(path, ReferenceContent::dense(pattern(2 * MiB)));
    auto tree = FileContentHashTree::compute(fileIdentifier, path);
    ASSERT_TRUE(tree);
    // No range is listed as changed, yet the file holds 2 MiB of the 3 MiB asked for, so the
    // missing bytes have to be noticed without help from the caller.
    EXPECT_FALSE(tree->updated(fileIdentifier, 3 * MiB, std::vector<ByteRange>{}, path));
    const auto link = folder.path() / "link.bin";
    std::filesystem::create_symlink(path, link);
    // The link leads to the right content of the right size, so being a link is the sole reason
    // for the refusal.
    EXPECT_FALSE(tree->updated(fileIdentifier, 2 * MiB, std::vector<ByteRange>{}, link));
}

TEST(FileContentHashTreeTest, AStoredTreeIsTakenBackOnlyWhole)
{
    TempFolder folder;
    const auto path = folder.path() / "file.bin";
    // 300 bytes give a tree of one level-0 node; 3 MiB + 5 gives four level-1 nodes and a top,
    // five in all.
    for (const std::int64_t size : {std::int64_t{300}, 3 * oneMiB + 5}) {
        SCOPED_TRACE(size);
        writeContent(path, ReferenceContent::dense(pattern(size)));
        auto tree = FileContentHashTree::compute(fileIdentifier, path);
        ASSERT_TRUE(tree);
        // Rows come back in any order.
        std::vector<FileContentHash> nodes(tree->nodes().rbegin(), tree->nodes().rend());
        auto back = FileContentHashTree::fromNodes(fileIdentifier, size, nodes);
        ASSERT_TRUE(back) << back.error().description();
        expectSameTree(*back, *tree);

        // The number of nodes must suit the size: one more MiB needs a fifth level-1 node that the
        // set lacks.
        EXPECT_FALSE(FileContentHashTree::fromNodes(fileIdentifier, size + oneMiB, nodes)) << "another size";
        auto missing = nodes;
        // Takes out the middle one: of five reversed nodes index 2, which is level 1, block 2. A
        // one-node tree is left empty.
        missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(missing.size() / 2));
        EXPECT_FALSE(FileContentHashTree::fromNodes(fileIdentifier, size, missing)) << "a node missing";
        if (nodes.size() > 1) {
            auto twice = nodes;
            // The top node replaces the last one, so the count stays right and one position is
            // filled twice while another is empty. Counting nodes would not reveal it.
            twice.back() = twice.front();
            EXPECT_FALSE(FileContentHashTree::fromNodes(fileIdentifier, size, twice)) << "a node twice";
        }
        auto foreign = nodes;
        const auto& last = foreign.back();
        // Only the identifier differs. Reading through last is fine although it refers to the
        // element being replaced, because the new node is complete before the assignment.
        foreign.back() = FileContentHash(ItemIdentifier("other"), HashLocation::local,
                                         toContentHashType(last.type()), last.string(), last.blockNumber(),
                                         last.hashLevel());
        EXPECT_FALSE(FileContentHashTree::fromNodes(fileIdentifier, size, foreign)) << "a node of another item";
    }
}

TEST(RootLevelFileContentHashTest, ReadsOneBlockOfARealFile)
{
    TempFolder folder;
    const auto path = folder.path() / "file.bin";
    // 4099 bytes: block 0 is all zeros and block 1 holds three bytes.
    const auto content = ReferenceContent::dense(std::string(4096, '\0') + "abc");
    writeContent(path, content);

    struct Case {
        std::uint64_t block;
        std::string expected;
    };
    for (const Case& testCase : std::vector<Case>{
             {0, std::string(zeroHash)},                           // a block of zeros
             {1, referenceHex(referenceNode(content, 0, 1))},     // "abc" padded
             {5, std::string(zeroHash)},                           // wholly past the end
         }) {
        // Block 5 would begin at byte 20480, far behind the end of the file, and gives the zero
        // hash rather than an error.
        auto node = RootLevelFileContentHash::make(fileIdentifier, path, ContentHashType::partial, testCase.block);
        ASSERT_TRUE(node) << node.error().description();
        EXPECT_EQ(node->string(), testCase.expected) << testCase.block;
        EXPECT_EQ(node->blockNumber(), testCase.block);
        EXPECT_EQ(node->type(), HashType::filePartialContentHash);
        // Text and raw bytes must agree, for zero blocks as well.
        EXPECT_EQ(common::hexString(*node->bytes()), testCase.expected);
        // The persistable form keeps the text, so a stored zero block holds the zero hash.
        const auto stored = node->toPersistable();
        EXPECT_EQ(stored->string(), testCase.expected);
        EXPECT_EQ(stored->hashLevel(), 0U);
    }
    auto zeros = RootLevelFileContentHash::make(fileIdentifier, path, ContentHashType::partial, 0);
    ASSERT_TRUE(zeros);
    // The zero hash appears in string() only; sha1String() of the same node still gives the digest
    // text of a zero block.
    EXPECT_EQ(zeros->sha1String(), zeroBlockDigestString);

    auto missing =
        RootLevelFileContentHash::make(fileIdentifier, folder.path() / "missing", ContentHashType::topLevel, 0);
    ASSERT_FALSE(missing);
    // A missing file is an error, unlike a block past the end of an existing one.
    EXPECT_NE(missing.error().fileSystemError(), nullptr);
}

} // namespace
} // namespace korvana::sync
