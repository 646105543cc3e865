#pragma once

#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/FileContentHashError.h>
#include <KorvanaSync/hashes/FileContentReader.h>
#include <KorvanaSync/transfers/FileBlock.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace korvana::common {
class Sha1;
} // namespace korvana::common

namespace korvana::sync {

/// The complete content hash tree of one local file, computed in one pass.
///
/// The file is opened once and read front to back in large chunks (one
/// level-1 range, 1 MiB, at a time); each 4096-byte block is hashed as it
/// goes by, each full range of 256 blocks becomes its level-1 node, and the
/// levels above are built from the level-1 nodes in memory. A file of eight
/// ranges or more has its ranges hashed on a few helper threads (one fewer
/// than the processors the caller may run on, at most three) while the
/// calling thread reads on; the result is the same. Only the nodes of
/// level 1 and above are kept: one node (a few hundred bytes) per MiB of file.
///
/// The computation succeeds as a whole or not at all: a failure to open or
/// read the file, or a file whose length differs from the size taken when it
/// was opened (it grew or shrank while being read), fails it and no node is
/// handed out. The caller stores the nodes of a success in one go
/// (`persistableNodes()`); a failed file keeps no top-level node and is
/// picked up again by the batch of files without content hash.
///
/// Which nodes are kept, as the sync database stores them:
/// - top level T = 0 (files of at most 4096 bytes, the empty file included):
///   the level-0 node of block 0, typed top-level;
/// - T >= 1: every node of the levels 1 to T; the single node of level T is
///   typed top-level, the others partial.
class FileContentHashTree {
public:
    /// The largest file with a tree: 2^60 bytes (top level 6).
    static constexpr std::int64_t maximumFileSize = std::int64_t{1} << 60;

    /// Opens the regular file at `fileURL`, takes its size from the open
    /// file and streams it once. Fails with the file-system error of opening
    /// or reading, `fileNotFound` ("Impossible to get size for <path>") when
    /// the path is not a regular file, `unfulfilledRequirement` when it is
    /// larger than 2^60 bytes, or `unexpectedSituation` when its length
    /// changes while it is read.
    static common::Result<FileContentHashTree, FileContentHashError> compute(const ItemIdentifier& itemIdentifier,
                                                                             const std::filesystem::path& fileURL);

    /// The same over `reader`, which must deliver exactly `size` bytes and
    /// then the end of the file.
    static common::Result<FileContentHashTree, FileContentHashError> compute(const ItemIdentifier& itemIdentifier,
                                                                             std::int64_t size,
                                                                             FileContentReader& reader);

    /// The tree of a file of `size` bytes from its kept nodes as stored, in
    /// any order. Fails with `unexpectedSituation` unless they are exactly
    /// the nodes a tree of that size keeps for `itemIdentifier`: one per
    /// block of each kept level, local, the single top node typed top-level
    /// and the others partial, each of 40 hexadecimal digits.
    static common::Result<FileContentHashTree, FileContentHashError>
    fromNodes(const ItemIdentifier& itemIdentifier, std::int64_t size, std::vector<FileContentHash> nodes);

    /// The tree of the regular file at `fileURL` (not followed through a
    /// symbolic link) after some of its bytes were rewritten: this tree is the
    /// file's before, `size` its size now and `changed` the byte ranges
    /// written since. Only the level-1 ranges that hold changed bytes, or
    /// that the change of size lengthens, shortens or adds, are read and
    /// hashed again (bytes past `size` are not read: a longer file may still
    /// be cut); the levels above are combined anew. The result is the tree
    /// `compute` gives for the first `size` bytes of the file as long as the
    /// bytes outside `changed` are still those this tree was computed from.
    /// Fails as `compute` does, and when the file ends before `size`.
    common::Result<FileContentHashTree, FileContentHashError> updated(const ItemIdentifier& itemIdentifier,
                                                                      std::int64_t size,
                                                                      std::span<const ByteRange> changed,
                                                                      const std::filesystem::path& fileURL) const;

    /// The file's size in bytes as read.
    std::int64_t size() const noexcept { return size_; }
    /// The level of the top node: 0 up to 4096 bytes, else the smallest level
    /// whose one block covers the file.
    std::uint64_t topLevel() const noexcept { return topLevel_; }
    /// The file's content hash: the single node of the top level.
    const FileContentHash& topLevelHash() const { return nodes_.back(); }
    /// The kept nodes, by level and then block number, ascending; the top
    /// node is the last.
    const std::vector<FileContentHash>& nodes() const noexcept { return nodes_; }
    /// The nodes of one level (none for a level that is not kept).
    std::vector<FileContentHash> nodes(std::uint64_t level) const;
    /// The kept nodes in the form the database writes, in the order of `nodes()`.
    std::vector<std::shared_ptr<PersistableMultiLevelHash>> persistableNodes() const;

private:
    friend class FileContentHashTreeBuilder;

    // The tree of a file of top level 1 or more from its level-1 node values.
    static FileContentHashTree assemble(const ItemIdentifier& itemIdentifier, std::int64_t size,
                                        std::vector<HashBytes> levelOne);
    // The tree of a file of at most one block, from its bytes (with
    // `digest`, which is ready for a new digest and left so).
    static FileContentHashTree singleBlock(const ItemIdentifier& itemIdentifier,
                                           std::span<const std::uint8_t> bytes);
    static FileContentHashTree singleBlock(const ItemIdentifier& itemIdentifier, std::span<const std::uint8_t> bytes,
                                           common::Sha1& digest);

    FileContentHashTree(std::int64_t size, std::uint64_t topLevel, std::vector<FileContentHash> nodes)
        : size_(size)
        , topLevel_(topLevel)
        , nodes_(std::move(nodes))
    {
    }

    std::int64_t size_;
    std::uint64_t topLevel_;
    std::vector<FileContentHash> nodes_;
};

/// The tree of a file of a known size built from its bytes as they go by,
/// front to back, in pieces of any length: what a download writes is hashed
/// as it is written, so the finished file need not be read again.
/// `FileContentHashTree::compute` reads through one of these, so both give
/// the same tree (large files have their ranges hashed on helper threads
/// here too). One thread uses a builder at a time.
class FileContentHashTreeBuilder {
public:
    /// For a file of `size` bytes; fails with `unfulfilledRequirement` for a
    /// negative size or one above `FileContentHashTree::maximumFileSize`.
    static common::Result<FileContentHashTreeBuilder, FileContentHashError> make(std::int64_t size);

    FileContentHashTreeBuilder(FileContentHashTreeBuilder&&) noexcept;
    FileContentHashTreeBuilder& operator=(FileContentHashTreeBuilder&&) noexcept;
    ~FileContentHashTreeBuilder();

    /// The size given to `make`.
    std::int64_t size() const noexcept;
    /// The bytes taken so far.
    std::int64_t received() const noexcept;

    /// Where the next bytes go when they are read straight into place: never
    /// empty until all `size` bytes are in. `advance` then takes them.
    std::span<std::uint8_t> space();
    /// Takes the first `count` bytes of `space()`.
    void advance(std::size_t count);

    /// Takes the next bytes of the file. More bytes than `size` fail with
    /// `unexpectedSituation` (the file became longer) and take nothing.
    common::Result<void, FileContentHashError> append(std::span<const std::uint8_t> bytes);

    /// As `append`, but the whole level-1 ranges among `bytes` are hashed
    /// where they lie, without a copy: on the helpers, when there are any,
    /// while the caller goes on (writing the same bytes to the file, say).
    /// `bytes` must stay unchanged until `waitForLent()` returns, or the
    /// builder is finished or destroyed.
    common::Result<void, FileContentHashError> lend(std::span<const std::uint8_t> bytes);
    /// Returns once every range lent is hashed; the calling thread hashes
    /// waiting ranges meanwhile.
    void waitForLent();

    /// The tree, its nodes for `itemIdentifier`. Fails with
    /// `unexpectedSituation` when fewer than `size` bytes came (the file
    /// became shorter). The builder is spent either way.
    common::Result<FileContentHashTree, FileContentHashError> finish(const ItemIdentifier& itemIdentifier);

private:
    struct State;
    explicit FileContentHashTreeBuilder(std::unique_ptr<State> state);
    // `append` (copying every byte) or `lend`.
    common::Result<void, FileContentHashError> take(std::span<const std::uint8_t> bytes, bool lent);

    std::unique_ptr<State> state_;
};

} // namespace korvana::sync
