#include <KorvanaSync/hashes/FileContentHashTree.h>

#include <KorvanaSync/hashes/ContentTreeArithmetic.h>
#include <KorvanaSync/transfers/FileBlock.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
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

// A file of at least this many level-1 ranges has its ranges hashed on
// helper threads while the calling thread reads on: hashing, not reading, is
// what bounds a large file's tree.
constexpr std::int64_t parallelMinimumRanges = 8;
// The most helper threads one computation starts.
constexpr unsigned maximumHashHelpers = 3;

// Helpers for one computation: one fewer than the processors this thread may
// run on (the reading thread keeps one), at most `maximumHashHelpers`.
unsigned hashHelperCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::clamp(processors - 1, 0, static_cast<int>(maximumHashHelpers)));
}

// The level-1 node of one range: the parent of the level-0 nodes of the
// range's blocks that hold bytes of the file. The blocks of the range past
// the end of the file would be all zeros: they contribute nothing, and as
// they come last no position moves.
HashBytes levelOneNode(std::span<const std::uint8_t> range, common::Sha1& digest, std::vector<HashBytes>& blocks)
{
    blocks.clear();
    for (std::size_t start = 0; start < range.size(); start += contentBlockSize) {
        const auto block = range.subspan(start, std::min(contentBlockSize, range.size() - start));
        blocks.push_back(levelZeroNodeBytes(levelZeroDigest(block, digest)));
    }
    return parentNodeBytes(blocks, digest);
}

// Hashes the ranges the reading thread hands over on helper threads. Each
// helper takes a filled buffer, computes the range's level-1 node into its
// place and gives the buffer back for the next read. When all buffers are in
// use the reading thread hashes waiting ranges itself, so memory stays at
// two ranges per helper and no processor waits while ranges wait.
class RangeHashers {
public:
    RangeHashers(unsigned helpers, std::size_t rangeCount)
        : values_(rangeCount)
        , buffersLeft_(2 * helpers)
    {
        try {
            for (unsigned index = 0; index < helpers; ++index) {
                threads_.emplace_back([this] { work(); });
            }
        } catch (const std::system_error&) {
            // Fewer helpers than asked for; none at all is reported by `started`.
        }
    }
    RangeHashers(const RangeHashers&) = delete;
    RangeHashers& operator=(const RangeHashers&) = delete;
    ~RangeHashers() { stop(); }

    bool started() const noexcept { return !threads_.empty(); }

    // A buffer for the next range: one a helper gave back, or a new one.
    // While none is free, the reading thread hashes a waiting range itself.
    std::vector<std::uint8_t> buffer()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!free_.empty()) {
                auto buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
            if (buffersLeft_ > 0) {
                --buffersLeft_;
                return std::vector<std::uint8_t>(levelOneRangeSize);
            }
            if (!hashOne(lock, readerDigest_, readerBlocks_)) {
                freed_.wait(lock, [this] { return !free_.empty(); });
            }
        }
    }

    // Hands over the range `index`, its bytes being the first `length` of `buffer`.
    void hash(std::size_t index, std::vector<std::uint8_t> buffer, std::size_t length)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{index, length, std::move(buffer)});
        }
        queued_.notify_one();
    }

    // Waits for every range handed over; the level-1 nodes by range.
    std::vector<HashBytes> finish()
    {
        {
            std::unique_lock lock(mutex_);
            while (hashOne(lock, readerDigest_, readerBlocks_)) {
            }
        }
        stop();
        return std::move(values_);
    }

private:
    struct Job {
        std::size_t index = 0;
        std::size_t length = 0;
        std::vector<std::uint8_t> bytes;
    };

    // Hashes the oldest waiting range, if any, with `lock` released meanwhile.
    bool hashOne(std::unique_lock<std::mutex>& lock, common::Sha1& digest, std::vector<HashBytes>& blocks)
    {
        if (jobs_.empty()) {
            return false;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        const HashBytes value = levelOneNode(std::span(job.bytes.data(), job.length), digest, blocks);
        lock.lock();
        values_[job.index] = value;
        free_.push_back(std::move(job.bytes));
        freed_.notify_one();
        return true;
    }

    void work()
    {
        common::Sha1 digest;
        std::vector<HashBytes> blocks;
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            if (!hashOne(lock, digest, blocks)) {
                return;
            }
        }
    }

    // Lets the helpers finish what was handed over, then joins them.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable freed_;
    std::deque<Job> jobs_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::vector<HashBytes> values_;
    std::size_t buffersLeft_;
    bool stopping_ = false;
    common::Sha1 readerDigest_;
    std::vector<HashBytes> readerBlocks_;
    std::vector<std::thread> threads_;
};

// The level-1 nodes of a file of `size` bytes (more than one block), read
// range by range from `reader`.
common::Result<std::vector<HashBytes>, FileContentHashError> levelOneNodes(FileContentReader& reader,
                                                                          std::int64_t size)
{
    const auto rangeSize = static_cast<std::int64_t>(levelOneRangeSize);
    const auto rangeCount = static_cast<std::size_t>((size + rangeSize - 1) / rangeSize);
    const auto rangeLength = [&](std::int64_t offset) {
        return static_cast<std::size_t>(std::min(rangeSize, size - offset));
    };
    std::optional<RangeHashers> helpers;
    if (static_cast<std::int64_t>(rangeCount) >= parallelMinimumRanges) {
        if (const unsigned count = hashHelperCount(); count > 0) {
            helpers.emplace(count, rangeCount);
            if (!helpers->started()) {
                helpers.reset();
            }
        }
    }
    if (helpers) {
        for (std::size_t index = 0; index < rangeCount; ++index) {
            const auto offset = static_cast<std::int64_t>(index) * rangeSize;
            auto buffer = helpers->buffer();
            const std::size_t length = rangeLength(offset);
            if (auto read = readExactly(reader, std::span(buffer.data(), length), offset); !read) {
                return std::unexpected(read.error());
            }
            helpers->hash(index, std::move(buffer), length);
        }
        return helpers->finish();
    }
    common::Sha1 digest;
    std::vector<std::uint8_t> buffer(std::min(levelOneRangeSize, static_cast<std::size_t>(size)));
    std::vector<HashBytes> blocks;
    blocks.reserve(contentTreeFanOut);
    std::vector<HashBytes> values;
    values.reserve(rangeCount);
    for (std::int64_t offset = 0; offset < size; offset += rangeSize) {
        const std::span<std::uint8_t> range(buffer.data(), rangeLength(offset));
        if (auto read = readExactly(reader, range, offset); !read) {
            return std::unexpected(read.error());
        }
        values.push_back(levelOneNode(range, digest, blocks));
    }
    return values;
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

    if (topLevel == 0) {
        // At most one block: the file's content hash is its level-0 node.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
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
    auto levelOne = levelOneNodes(reader, size);
    if (!levelOne) {
        return std::unexpected(levelOne.error());
    }
    std::vector<std::vector<HashBytes>> levels;
    levels.push_back(std::move(*levelOne));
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
