#include <KorvanaSync/hashes/FileContentHashTree.h>

#include <KorvanaSync/hashes/ContentTreeArithmetic.h>
#include <KorvanaSync/transfers/FileBlock.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::sync {

namespace {

// One level-1 range: the 256 level-0 blocks that make one level-1 node. The
// file is read one range at a time, so each read is large and the memory
// used does not grow with the file.
constexpr std::size_t levelOneRangeSize = contentBlockSize * contentTreeFanOut;

// Reads an open file descriptor; closes it when done.
class DescriptorReader final : public FileContentReader {
public:
    DescriptorReader(int descriptor, std::filesystem::path path)
        : descriptor_(descriptor)
        , path_(std::move(path))
    {
    }
    DescriptorReader(const DescriptorReader&) = delete;
    DescriptorReader& operator=(const DescriptorReader&) = delete;
    ~DescriptorReader() override
    {
        // Nothing was written, so a failing close loses nothing.
        ::close(descriptor_);
    }

    common::Result<std::size_t, FileSystemError> read(std::span<std::uint8_t> buffer) override
    {
        for (;;) {
            const ssize_t count = ::read(descriptor_, buffer.data(), buffer.size());
            if (count >= 0) {
                return static_cast<std::size_t>(count);
            }
            if (errno != EINTR) {
                return std::unexpected(FileSystemError::fromErrno(errno, path_));
            }
        }
    }

private:
    int descriptor_;
    std::filesystem::path path_;
};

// Fills `buffer` completely. The file ending early means it became shorter
// after its size was taken; the tree of a file that changes is not computed.
common::Result<void, FileContentHashError> readExactly(FileContentReader& reader, std::span<std::uint8_t> buffer,
                                                       std::int64_t offset)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto count = reader.read(buffer.subspan(filled));
        if (!count) {
            return std::unexpected(count.error());
        }
        if (*count == 0) {
            return std::unexpected(HashError::unexpectedSituation(
                "The file ended at byte " + std::to_string(offset + static_cast<std::int64_t>(filled))
                + " while its content hash was computed: it became shorter"));
        }
        filled += *count;
    }
    return {};
}

// After the expected number of bytes the file must be at its end.
common::Result<void, FileContentHashError> expectEnd(FileContentReader& reader, std::int64_t size)
{
    std::array<std::uint8_t, 1> probe{};
    auto count = reader.read(probe);
    if (!count) {
        return std::unexpected(count.error());
    }
    if (*count != 0) {
        return std::unexpected(HashError::unexpectedSituation(
            "The file has more than " + std::to_string(size)
            + " bytes while its content hash was computed: it became longer"));
    }
    return {};
}

ContentHashType contentHashType(std::uint64_t level, std::uint64_t topLevel)
{
    return level == topLevel ? ContentHashType::topLevel : ContentHashType::partial;
}

} // namespace

common::Result<FileContentHashTree, FileContentHashError>
FileContentHashTree::compute(const ItemIdentifier& itemIdentifier, const std::filesystem::path& fileURL)
{
    // O_NONBLOCK keeps a named pipe from blocking the open; it changes nothing
    // for a regular file, and anything else is refused below.
    const int descriptor = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, fileURL));
    }
    DescriptorReader reader(descriptor, fileURL);

    // The size comes from the open file, so it describes the bytes read below.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, fileURL));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(HashError::fileNotFound("Impossible to get size for " + fileURL.string()));
    }
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    return compute(itemIdentifier, static_cast<std::int64_t>(status.st_size), reader);
}

common::Result<FileContentHashTree, FileContentHashError>
FileContentHashTree::compute(const ItemIdentifier& itemIdentifier, std::int64_t size, FileContentReader& reader)
{
    if (size < 0) {
        return std::unexpected(
            HashError::unfulfilledRequirement("Cannot compute a content hash for the size " + std::to_string(size)));
    }
    if (size > maximumFileSize) {
        return std::unexpected(HashError::unfulfilledRequirement(
            "Cannot compute a content hash for a file of " + std::to_string(size) + " bytes (more than 2^60)"));
    }
    const std::uint64_t topLevel = FileBlock::topBlockLevelNumber(size);
    common::Sha1 digest;
    std::vector<std::uint8_t> buffer(std::min(levelOneRangeSize, static_cast<std::size_t>(size)));

    if (topLevel == 0) {
        // At most one block: the file's content hash is its level-0 node.
        if (auto read = readExactly(reader, buffer, 0); !read) {
            return std::unexpected(read.error());
        }
        if (auto end = expectEnd(reader, size); !end) {
            return std::unexpected(end.error());
        }
        const HashBytes value = levelZeroNodeBytes(levelZeroDigest(buffer, digest));
        std::vector<FileContentHash> nodes;
        nodes.emplace_back(itemIdentifier, HashLocation::local, ContentHashType::topLevel, nodeHashString(value), 0, 0);
        return FileContentHashTree(size, topLevel, std::move(nodes));
    }

    // levels[L - 1] holds the values of the nodes of level L, by block number.
    std::vector<std::vector<HashBytes>> levels(1);
    std::vector<HashBytes> blocks;
    blocks.reserve(contentTreeFanOut);
    for (std::int64_t offset = 0; offset < size; offset += static_cast<std::int64_t>(levelOneRangeSize)) {
        const auto length = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(levelOneRangeSize), size - offset));
        const std::span<std::uint8_t> range(buffer.data(), length);
        if (auto read = readExactly(reader, range, offset); !read) {
            return std::unexpected(read.error());
        }
        // The level-0 blocks of this range that hold bytes of the file. The
        // blocks of the range past the end of the file would be all zeros:
        // they contribute nothing, and as they come last no position moves.
        blocks.clear();
        for (std::size_t start = 0; start < length; start += contentBlockSize) {
            const auto block = range.subspan(start, std::min(contentBlockSize, length - start));
            blocks.push_back(levelZeroNodeBytes(levelZeroDigest(block, digest)));
        }
        levels[0].push_back(parentNodeBytes(blocks, digest));
    }
    if (auto end = expectEnd(reader, size); !end) {
        return std::unexpected(end.error());
    }

    // Every node of level L >= 2 combines up to 256 consecutive nodes of the
    // level below, all of which exist here.
    for (std::uint64_t level = 2; level <= topLevel; ++level) {
        const std::vector<HashBytes>& below = levels.back();
        std::vector<HashBytes> current;
        for (std::size_t first = 0; first < below.size(); first += contentTreeFanOut) {
            const std::size_t count = std::min(contentTreeFanOut, below.size() - first);
            current.push_back(parentNodeBytes(std::span<const HashBytes>(below).subspan(first, count), digest));
        }
        levels.push_back(std::move(current));
    }
    assert(levels.back().size() == 1);

    std::vector<FileContentHash> nodes;
    for (std::uint64_t level = 1; level <= topLevel; ++level) {
        const std::vector<HashBytes>& values = levels[level - 1];
        for (std::uint64_t block = 0; block < values.size(); ++block) {
            nodes.emplace_back(itemIdentifier, HashLocation::local, contentHashType(level, topLevel),
                               nodeHashString(values[block]), block, level);
        }
    }
    return FileContentHashTree(size, topLevel, std::move(nodes));
}

std::vector<FileContentHash> FileContentHashTree::nodes(std::uint64_t level) const
{
    std::vector<FileContentHash> result;
    std::copy_if(nodes_.begin(), nodes_.end(), std::back_inserter(result),
                 [level](const FileContentHash& node) { return node.hashLevel() == level; });
    return result;
}

std::vector<std::shared_ptr<PersistableMultiLevelHash>> FileContentHashTree::persistableNodes() const
{
    std::vector<std::shared_ptr<PersistableMultiLevelHash>> result;
    result.reserve(nodes_.size());
    for (const auto& node : nodes_) {
        result.push_back(node.toPersistable());
    }
    return result;
}

} // namespace korvana::sync
