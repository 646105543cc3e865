#include <KorvanaSync/hashes/FileContentHashTree.h>

#include <KorvanaSync/hashes/ContentTreeArithmetic.h>
#include <KorvanaSync/transfers/FileBlock.h>

#include <KorvanaPlatform/BodyBufferPool.h>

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

// A buffer of `length` bytes for a range. A large one is taken from the
// shared pool of body buffers and given back when the tree is done: a fresh
// megabyte is mostly memory the process never touched, whose first filling
// costs far more than the reading and hashing of the range itself.
std::vector<std::uint8_t> rangeBuffer(std::size_t length)
{
    std::vector<std::uint8_t> buffer;
    if (length >= platform::BodyBufferPool::minimumKeptCapacity) {
        buffer = platform::BodyBufferPool::shared().take(length);
    }
    buffer.resize(length);
    return buffer;
}

void giveBackRangeBuffer(std::vector<std::uint8_t>&& buffer)
{
    platform::BodyBufferPool::shared().give(std::move(buffer));
}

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

    int descriptor() const noexcept { return descriptor_; }

    // Reads up to `buffer.size()` bytes at `offset`; 0 at the end of the file.
    common::Result<std::size_t, FileSystemError> readAt(std::span<std::uint8_t> buffer, std::int64_t offset)
    {
        for (;;) {
            const ssize_t count = ::pread(descriptor_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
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

// An open regular file and its size, taken from the open file so that it
// describes the bytes read from it.
struct OpenedFile {
    std::unique_ptr<DescriptorReader> reader;
    std::int64_t size = 0;
};

// Opens the regular file at `fileURL` for reading, with `flags` added. Fails
// with the file-system error of opening, or `fileNotFound` ("Impossible to get
// size for <path>") for anything but a regular file.
common::Result<OpenedFile, FileContentHashError> openRegularFile(const std::filesystem::path& fileURL, int flags)
{
    // O_NONBLOCK keeps a named pipe from blocking the open; it changes nothing
    // for a regular file, and anything else is refused below.
    const int descriptor = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
    if (descriptor < 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, fileURL));
    }
    OpenedFile file{std::make_unique<DescriptorReader>(descriptor, fileURL), 0};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, fileURL));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(HashError::fileNotFound("Impossible to get size for " + fileURL.string()));
    }
    file.size = static_cast<std::int64_t>(status.st_size);
    return file;
}

// The message of a file that ended before its size was reached.
FileContentHashError becameShorter(std::int64_t offset)
{
    return HashError::unexpectedSituation("The file ended at byte " + std::to_string(offset)
                                          + " while its content hash was computed: it became shorter");
}

// The message of a file that went on past its size.
FileContentHashError becameLonger(std::int64_t size)
{
    return HashError::unexpectedSituation("The file has more than " + std::to_string(size)
                                          + " bytes while its content hash was computed: it became longer");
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
        return std::unexpected(becameLonger(size));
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

ContentHashType contentHashType(std::uint64_t level, std::uint64_t topLevel)
{
    return level == topLevel ? ContentHashType::topLevel : ContentHashType::partial;
}

} // namespace

// Named, as the builder's state holds one.
namespace content_tree_detail {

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
    ~RangeHashers()
    {
        stop();
        for (auto& buffer : free_) {
            giveBackRangeBuffer(std::move(buffer));
        }
    }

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
                lock.unlock();
                auto buffer = rangeBuffer(levelOneRangeSize);
                lock.lock();
                return buffer;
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
            jobs_.push_back(Job{index, length, std::move(buffer), {}});
        }
        queued_.notify_one();
    }

    // Hands over the range `index` where its bytes lie: they stay unchanged
    // until `waitForLent` returns.
    void hashLent(std::size_t index, std::span<const std::uint8_t> bytes)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{index, bytes.size(), {}, bytes});
            ++lentPending_;
        }
        queued_.notify_one();
    }

    // Returns once every lent range is hashed; this thread hashes waiting
    // ranges meanwhile.
    void waitForLent()
    {
        std::unique_lock lock(mutex_);
        while (lentPending_ > 0) {
            if (!hashOne(lock, readerDigest_, readerBlocks_)) {
                lentHashed_.wait(lock, [this] { return lentPending_ == 0 || !jobs_.empty(); });
            }
        }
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
        // A range copied into a buffer of this object, or one lent by the caller.
        std::vector<std::uint8_t> bytes;
        std::span<const std::uint8_t> lent;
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
        const bool lent = job.bytes.empty();
        const auto bytes = lent ? job.lent : std::span<const std::uint8_t>(job.bytes.data(), job.length);
        const HashBytes value = levelOneNode(bytes, digest, blocks);
        lock.lock();
        values_[job.index] = value;
        if (lent) {
            if (--lentPending_ == 0) {
                lentHashed_.notify_all();
            }
        } else {
            free_.push_back(std::move(job.bytes));
            freed_.notify_one();
        }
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
    std::condition_variable lentHashed_;
    std::deque<Job> jobs_;
    std::size_t lentPending_ = 0;
    std::vector<std::vector<std::uint8_t>> free_;
    std::vector<HashBytes> values_;
    std::size_t buffersLeft_;
    bool stopping_ = false;
    common::Sha1 readerDigest_;
    std::vector<HashBytes> readerBlocks_;
    std::vector<std::thread> threads_;
};

} // namespace content_tree_detail

common::Result<FileContentHashTree, FileContentHashError>
FileContentHashTree::compute(const ItemIdentifier& itemIdentifier, const std::filesystem::path& fileURL)
{
    auto file = openRegularFile(fileURL, 0);
    if (!file) {
        return std::unexpected(file.error());
    }
    ::posix_fadvise(file->reader->descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return compute(itemIdentifier, file->size, *file->reader);
}

common::Result<FileContentHashTree, FileContentHashError>
FileContentHashTree::compute(const ItemIdentifier& itemIdentifier, std::int64_t size, FileContentReader& reader)
{
    auto builder = FileContentHashTreeBuilder::make(size);
    if (!builder) {
        return std::unexpected(builder.error());
    }
    // Each read goes straight into the range buffer being filled.
    while (builder->received() < size) {
        auto count = reader.read(builder->space());
        if (!count) {
            return std::unexpected(count.error());
        }
        if (*count == 0) {
            return std::unexpected(becameShorter(builder->received()));
        }
        builder->advance(*count);
    }
    if (auto end = expectEnd(reader, size); !end) {
        return std::unexpected(end.error());
    }
    return builder->finish(itemIdentifier);
}

struct FileContentHashTreeBuilder::State {
    State(std::int64_t size_, std::uint64_t topLevel_)
        : size(size_)
        , topLevel(topLevel_)
    {
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The range being filled goes back here; the helpers give back theirs
    // when they are destroyed, after this body.
    ~State() { giveBackRangeBuffer(std::move(buffer)); }

    // The length of the range `index`: a whole level-1 range but the last
    // (the whole file when it has top level 0).
    std::size_t rangeLength(std::size_t index) const
    {
        const auto rangeSize = static_cast<std::int64_t>(levelOneRangeSize);
        return static_cast<std::size_t>(std::min(rangeSize, size - static_cast<std::int64_t>(index) * rangeSize));
    }

    const std::int64_t size;
    const std::uint64_t topLevel;
    std::int64_t received = 0;
    // The range being filled: its number, its buffer and how much of it is in.
    std::size_t rangeIndex = 0;
    std::vector<std::uint8_t> buffer;
    bool holdsBuffer = false;
    std::size_t filled = 0;
    // Without helpers the ranges are hashed here, one by one.
    std::optional<content_tree_detail::RangeHashers> helpers;
    common::Sha1 digest;
    std::vector<HashBytes> blocks;
    std::vector<HashBytes> levelOne;
};

common::Result<FileContentHashTreeBuilder, FileContentHashError> FileContentHashTreeBuilder::make(std::int64_t size)
{
    if (size < 0) {
        return std::unexpected(
            HashError::unfulfilledRequirement("Cannot compute a content hash for the size " + std::to_string(size)));
    }
    if (size > FileContentHashTree::maximumFileSize) {
        return std::unexpected(HashError::unfulfilledRequirement(
            "Cannot compute a content hash for a file of " + std::to_string(size) + " bytes (more than 2^60)"));
    }
    auto state = std::make_unique<State>(size, FileBlock::topBlockLevelNumber(size));
    const auto rangeSize = static_cast<std::int64_t>(levelOneRangeSize);
    const auto rangeCount = static_cast<std::size_t>((size + rangeSize - 1) / rangeSize);
    if (state->topLevel >= 1 && static_cast<std::int64_t>(rangeCount) >= parallelMinimumRanges) {
        if (const unsigned count = hashHelperCount(); count > 0) {
            state->helpers.emplace(count, rangeCount);
            if (!state->helpers->started()) {
                state->helpers.reset();
            }
        }
    }
    // A file of one block (most small files) is hashed from its buffer by
    // `finish`: it needs neither list.
    if (!state->helpers && state->topLevel >= 1) {
        state->blocks.reserve(contentTreeFanOut);
        state->levelOne.reserve(rangeCount);
    }
    return FileContentHashTreeBuilder(std::move(state));
}

FileContentHashTreeBuilder::FileContentHashTreeBuilder(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

FileContentHashTreeBuilder::FileContentHashTreeBuilder(FileContentHashTreeBuilder&&) noexcept = default;
FileContentHashTreeBuilder& FileContentHashTreeBuilder::operator=(FileContentHashTreeBuilder&&) noexcept = default;
FileContentHashTreeBuilder::~FileContentHashTreeBuilder() = default;

std::int64_t FileContentHashTreeBuilder::size() const noexcept
{
    return state_ ? state_->size : 0;
}

std::int64_t FileContentHashTreeBuilder::received() const noexcept
{
    return state_ ? state_->received : 0;
}

std::span<std::uint8_t> FileContentHashTreeBuilder::space()
{
    State& state = *state_;
    if (state.received >= state.size) {
        return {};
    }
    if (!state.holdsBuffer) {
        if (state.helpers) {
            state.buffer = state.helpers->buffer();
        } else if (state.buffer.empty()) {
            state.buffer = rangeBuffer(state.rangeLength(0));
        }
        state.holdsBuffer = true;
    }
    return std::span(state.buffer.data() + state.filled, state.rangeLength(state.rangeIndex) - state.filled);
}

void FileContentHashTreeBuilder::advance(std::size_t count)
{
    State& state = *state_;
    const std::size_t length = state.rangeLength(state.rangeIndex);
    assert(state.holdsBuffer && count <= length - state.filled);
    state.filled += count;
    state.received += static_cast<std::int64_t>(count);
    // A file of top level 0 is one block, hashed by `finish`.
    if (state.filled < length || state.topLevel == 0) {
        return;
    }
    if (state.helpers) {
        state.helpers->hash(state.rangeIndex, std::move(state.buffer), length);
        state.buffer = {};
        state.holdsBuffer = false;
    } else {
        state.levelOne.push_back(levelOneNode(std::span(state.buffer.data(), length), state.digest, state.blocks));
    }
    state.filled = 0;
    ++state.rangeIndex;
}

common::Result<void, FileContentHashError> FileContentHashTreeBuilder::append(std::span<const std::uint8_t> bytes)
{
    return take(bytes, false);
}

common::Result<void, FileContentHashError> FileContentHashTreeBuilder::lend(std::span<const std::uint8_t> bytes)
{
    return take(bytes, true);
}

common::Result<void, FileContentHashError> FileContentHashTreeBuilder::take(std::span<const std::uint8_t> bytes,
                                                                           bool lent)
{
    State& state = *state_;
    if (static_cast<std::uint64_t>(bytes.size()) > static_cast<std::uint64_t>(state.size - state.received)) {
        return std::unexpected(becameLonger(state.size));
    }
    while (!bytes.empty()) {
        const std::size_t length = state.rangeLength(state.rangeIndex);
        // A whole range lent is hashed where it lies. A file of top level 0
        // is one block, hashed by `finish` from the buffer.
        if (lent && state.filled == 0 && state.topLevel >= 1 && bytes.size() >= length) {
            const auto range = bytes.first(length);
            if (state.helpers) {
                state.helpers->hashLent(state.rangeIndex, range);
            } else {
                state.levelOne.push_back(levelOneNode(range, state.digest, state.blocks));
            }
            state.received += static_cast<std::int64_t>(length);
            ++state.rangeIndex;
            bytes = bytes.subspan(length);
            continue;
        }
        const auto target = space();
        const std::size_t count = std::min(target.size(), bytes.size());
        std::copy_n(bytes.data(), count, target.data());
        advance(count);
        bytes = bytes.subspan(count);
    }
    return {};
}

void FileContentHashTreeBuilder::waitForLent()
{
    if (state_ && state_->helpers) {
        state_->helpers->waitForLent();
    }
}

common::Result<FileContentHashTree, FileContentHashError>
FileContentHashTreeBuilder::finish(const ItemIdentifier& itemIdentifier)
{
    const std::unique_ptr<State> state = std::move(state_);
    if (state->received < state->size) {
        return std::unexpected(becameShorter(state->received));
    }
    if (state->topLevel == 0) {
        return FileContentHashTree::singleBlock(
            itemIdentifier, std::span(state->buffer.data(), static_cast<std::size_t>(state->size)), state->digest);
    }
    return FileContentHashTree::assemble(itemIdentifier, state->size,
                                         state->helpers ? state->helpers->finish() : std::move(state->levelOne));
}

FileContentHashTree FileContentHashTree::singleBlock(const ItemIdentifier& itemIdentifier,
                                                     std::span<const std::uint8_t> bytes)
{
    common::Sha1 digest;
    return singleBlock(itemIdentifier, bytes, digest);
}

FileContentHashTree FileContentHashTree::singleBlock(const ItemIdentifier& itemIdentifier,
                                                     std::span<const std::uint8_t> bytes, common::Sha1& digest)
{
    // At most one block: the file's content hash is its level-0 node.
    const HashBytes value = levelZeroNodeBytes(levelZeroDigest(bytes, digest));
    std::vector<FileContentHash> nodes;
    nodes.emplace_back(itemIdentifier, HashLocation::local, ContentHashType::topLevel, nodeHashString(value), 0, 0);
    return FileContentHashTree(static_cast<std::int64_t>(bytes.size()), 0, std::move(nodes));
}

FileContentHashTree FileContentHashTree::assemble(const ItemIdentifier& itemIdentifier, std::int64_t size,
                                                  std::vector<HashBytes> levelOne)
{
    const std::uint64_t topLevel = FileBlock::topBlockLevelNumber(size);
    assert(topLevel >= 1);
    common::Sha1 digest;
    // levels[L - 1] holds the values of the nodes of level L, by block number.
    std::vector<std::vector<HashBytes>> levels;
    levels.push_back(std::move(levelOne));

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

namespace {

// How many nodes level `level` (1 or more) of a file of `size` bytes has.
std::size_t levelNodeCount(std::int64_t size, std::uint64_t level)
{
    const std::int64_t block = FileBlock::blockSize(level);
    return static_cast<std::size_t>((size + block - 1) / block);
}

FileContentHashError notATree(std::int64_t size, const std::string& why)
{
    return HashError::unexpectedSituation("The stored content hash nodes are not the tree of a file of " +
                                          std::to_string(size) + " bytes: " + why);
}

} // namespace

common::Result<FileContentHashTree, FileContentHashError>
FileContentHashTree::fromNodes(const ItemIdentifier& itemIdentifier, std::int64_t size,
                               std::vector<FileContentHash> nodes)
{
    if (size < 0 || size > maximumFileSize) {
        return std::unexpected(notATree(size, "no tree has that size"));
    }
    const std::uint64_t topLevel = FileBlock::topBlockLevelNumber(size);
    std::size_t expected = topLevel == 0 ? 1 : 0;
    for (std::uint64_t level = 1; level <= topLevel; ++level) {
        expected += levelNodeCount(size, level);
    }
    if (nodes.size() != expected) {
        return std::unexpected(notATree(size, std::to_string(nodes.size()) + " nodes where " +
                                                  std::to_string(expected) + " are kept"));
    }
    std::sort(nodes.begin(), nodes.end(), [](const FileContentHash& left, const FileContentHash& right) {
        return std::pair(left.hashLevel(), left.blockNumber()) < std::pair(right.hashLevel(), right.blockNumber());
    });
    // In order they must be exactly the blocks 0, 1, … of each kept level.
    std::uint64_t level = topLevel == 0 ? 0 : 1;
    std::uint64_t block = 0;
    for (const auto& node : nodes) {
        if (topLevel != 0 && block == levelNodeCount(size, level)) {
            ++level;
            block = 0;
        }
        const auto type = toHashType(contentHashType(level, topLevel));
        const auto value = node.bytes();
        if (node.hashLevel() != level || node.blockNumber() != block || node.type() != type ||
            node.location() != HashLocation::local || node.itemIdentifier() != itemIdentifier ||
            !value || value->size() != common::Sha1Digest{}.size()) {
            return std::unexpected(notATree(size, "unexpected node " + std::to_string(node.hashLevel()) + "/" +
                                                      std::to_string(node.blockNumber())));
        }
        ++block;
    }
    return FileContentHashTree(size, topLevel, std::move(nodes));
}

common::Result<FileContentHashTree, FileContentHashError>
FileContentHashTree::updated(const ItemIdentifier& itemIdentifier, std::int64_t size,
                             std::span<const ByteRange> changed, const std::filesystem::path& fileURL) const
{
    if (size < 0 || size > maximumFileSize) {
        return std::unexpected(HashError::unfulfilledRequirement("Cannot compute a content hash for a file of " +
                                                                 std::to_string(size) + " bytes"));
    }
    auto file = openRegularFile(fileURL, O_NOFOLLOW);
    if (!file) {
        return std::unexpected(file.error());
    }
    DescriptorReader& reader = *file->reader;
    // Reads the bytes [offset, offset + buffer size) of the file.
    auto readAt = [&](std::span<std::uint8_t> buffer, std::int64_t offset) -> common::Result<void, FileContentHashError> {
        while (!buffer.empty()) {
            auto count = reader.readAt(buffer, offset);
            if (!count) {
                return std::unexpected(count.error());
            }
            if (*count == 0) {
                return std::unexpected(becameShorter(offset));
            }
            buffer = buffer.subspan(*count);
            offset += static_cast<std::int64_t>(*count);
        }
        return {};
    };
    if (FileBlock::topBlockLevelNumber(size) == 0) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (auto read = readAt(bytes, 0); !read) {
            return std::unexpected(read.error());
        }
        return singleBlock(itemIdentifier, bytes);
    }

    // The level-1 values kept, for the ranges they still describe.
    const auto rangeSize = static_cast<std::int64_t>(levelOneRangeSize);
    const std::size_t rangeCount = levelNodeCount(size, 1);
    std::vector<HashBytes> levelOne(rangeCount);
    std::vector<std::size_t> stale;
    const std::int64_t unchangedLength = std::min(size_, size);
    for (std::size_t index = 0; index < rangeCount; ++index) {
        const std::int64_t start = static_cast<std::int64_t>(index) * rangeSize;
        const std::int64_t end = std::min(start + rangeSize, size);
        // A range that holds the old or the new end of the file changed length.
        bool rehash = size != size_ && start + rangeSize > unchangedLength;
        rehash = rehash || std::any_of(changed.begin(), changed.end(), [&](const ByteRange& range) {
                     return range.lowerBound < end && range.upperBound > start;
                 });
        // The level-1 nodes come first, by block number.
        if (!rehash && topLevel_ >= 1 && index < nodes_.size() && nodes_[index].hashLevel() == 1 &&
            nodes_[index].blockNumber() == index) {
            if (auto value = nodes_[index].bytes()) {
                levelOne[index] = std::move(*value);
                continue;
            }
        }
        stale.push_back(index);
    }

    auto rangeLength = [&](std::size_t index) {
        return static_cast<std::size_t>(std::min(rangeSize, size - static_cast<std::int64_t>(index) * rangeSize));
    };
    std::optional<content_tree_detail::RangeHashers> helpers;
    if (static_cast<std::int64_t>(stale.size()) >= parallelMinimumRanges) {
        if (const unsigned count = hashHelperCount(); count > 0) {
            helpers.emplace(count, rangeCount);
            if (!helpers->started()) {
                helpers.reset();
            }
        }
    }
    common::Sha1 digest;
    std::vector<HashBytes> blocks;
    std::vector<std::uint8_t> buffer;
    for (const std::size_t index : stale) {
        const std::size_t length = rangeLength(index);
        if (helpers) {
            buffer = helpers->buffer();
        }
        buffer.resize(length);
        if (auto read = readAt(buffer, static_cast<std::int64_t>(index) * rangeSize); !read) {
            return std::unexpected(read.error());
        }
        if (helpers) {
            helpers->hash(index, std::move(buffer), length);
            buffer = {};
        } else {
            levelOne[index] = levelOneNode(buffer, digest, blocks);
        }
    }
    if (helpers) {
        auto values = helpers->finish();
        for (const std::size_t index : stale) {
            levelOne[index] = std::move(values[index]);
        }
    }
    return assemble(itemIdentifier, size, std::move(levelOne));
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
