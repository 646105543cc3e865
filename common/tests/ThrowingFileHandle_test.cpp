/*
 * Exercises a file handle that reports failures by throwing, against real files in a temporary
 * folder made anew for each test. Files are prepared and their final content checked through
 * standard streams, so the handle is not used to verify its own writes. The tests follow the
 * offset through reads, seeks, writes and truncation, then cover the failures: a missing file, the
 * wrong access mode, a closed or moved-from handle and offsets that are too large.
 */
#include <KorvanaCommon/ThrowingFileHandle.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvana::common {
namespace {

namespace fs = std::filesystem;

// Turns text into the byte vector that reads return and writes take; the length comes from the
// view, so zero bytes would be kept.
std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

class ThrowingFileHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // `mkdtemp` replaces the six X characters in place, so the pattern must be a writable
        // string, and it holds the real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "korvana-fh-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path fileWith(std::string_view content, const std::string& name = "file.bin")
    {
        const fs::path path = folder_ / name;
        // The temporary stream is closed at the end of this statement, so the content is flushed
        // before a test opens the path.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Reads the whole file through a separate stream, in binary mode so that zero bytes and line
    // ends arrive unchanged.
    static std::string contentOf(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder_;
};

TEST_F(ThrowingFileHandleTest, ReadsAndReturnsEmptyAtEnd)
{
    const fs::path path = fileWith("hello world");
    // The flag selects nothing on Linux: both settings behave the same.
    for (const bool deprecated : {false, true}) {
        // Each pass opens a new handle, so the offset starts at 0 again for both settings.
        auto handle = ThrowingFileHandle::forReadingFrom(path);
        handle.setUseDeprecatedAPI(deprecated);
        EXPECT_EQ(handle.useDeprecatedAPI(), deprecated);
        EXPECT_EQ(handle.read(5), bytes("hello"));
        EXPECT_EQ(handle.offset(), 5U);
        EXPECT_EQ(handle.read(100), bytes(" world"));
        // Reading at the end of the file is not an error: it gives an empty vector, and so does
        // `readToEnd` below.
        EXPECT_EQ(handle.read(100), bytes(""));
        EXPECT_EQ(handle.readToEnd(), bytes(""));
        handle.seek(6);
        EXPECT_EQ(handle.readToEnd(), bytes("world"));
        EXPECT_EQ(handle.read(0), bytes(""));
    }
}

TEST_F(ThrowingFileHandleTest, ReadLoopsOverShortReadsUntilCount)
{
    // A FIFO delivers what each write put in, so one read(2) returns less
    // than asked whenever the writer is slower than the reader.
    const fs::path fifo = folder_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Opening a FIFO normally blocks until the other end is opened too, so the writer needs a
    // thread of its own.
    std::thread writer([&] {
        auto out = ThrowingFileHandle::forWritingTo(fifo);
        out.write(bytes("abc"));
        out.write(bytes("defg"));
    });
    auto in = ThrowingFileHandle::forReadingFrom(fifo);
    // Five bytes need all of "abc" and two of "defg", so a single short read cannot satisfy this;
    // "fg" stays for the next call.
    EXPECT_EQ(in.read(5), bytes("abcde"));
    // The end of a FIFO is seen only once its writing end is closed, which happens here when `out`
    // leaves the writer's lambda.
    EXPECT_EQ(in.readToEnd(), bytes("fg"));
    writer.join();
}

TEST_F(ThrowingFileHandleTest, MissingFileThrowsWithPathAndSystemText)
{
    const fs::path missing = folder_ / "missing.txt";
    // The three factories share one signature, so a single loop can check that each reports the
    // same error number, path and operation.
    for (const auto open : {&ThrowingFileHandle::forReadingFrom, &ThrowingFileHandle::forWritingTo,
             &ThrowingFileHandle::forUpdating}) {
        try {
            (void)open(missing);
            FAIL() << "opening a missing file did not throw";
        } catch (const FileHandleError& error) {
            EXPECT_EQ(error.errorNumber(), ENOENT);
            EXPECT_EQ(error.path(), missing);
            EXPECT_EQ(error.operation(), "open");
            const std::string what = error.what();
            EXPECT_NE(what.find(missing.string()), std::string::npos) << what;
            EXPECT_NE(what.find(std::strerror(ENOENT)), std::string::npos) << what;
        }
    }
    // Opening for writing never creates the file.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ThrowingFileHandleTest, SeekTruncateAndWrite)
{
    const fs::path path = fileWith("0123456789");
    auto handle = ThrowingFileHandle::forUpdating(path);
    EXPECT_EQ(handle.seekToEnd(), 10U);
    EXPECT_EQ(handle.offset(), 10U);

    // Truncating also moves the offset to the new end, here from 10 to 4, so the write below
    // appends "AB" right after "0123".
    handle.truncate(4);
    EXPECT_EQ(handle.offset(), 4U);
    EXPECT_EQ(handle.seekToEnd(), 4U);

    handle.write(bytes("AB"));
    handle.seek(0);
    EXPECT_EQ(handle.readToEnd(), bytes("0123AB"));

    // Truncating beyond the end extends the file with zero bytes.
    handle.truncate(8);
    EXPECT_EQ(handle.offset(), 8U);
    handle.synchronize();
    handle.close();
    // The explicit length of 8 is needed because a string built from the bare literal would stop
    // at the first zero byte.
    EXPECT_EQ(contentOf(path), std::string("0123AB\0\0", 8));
}

TEST_F(ThrowingFileHandleTest, ForWritingToNeitherTruncatesNorReads)
{
    const fs::path path = fileWith("abcdef");
    auto handle = ThrowingFileHandle::forWritingTo(path);
    // Writing starts at offset 0 and replaces two of the six bytes; the remaining "cdef" shows
    // that opening did not empty the file.
    handle.write(bytes("XY"));
    EXPECT_THROW((void)handle.read(1), FileHandleError);
    handle.close();
    EXPECT_EQ(contentOf(path), "XYcdef");
}

TEST_F(ThrowingFileHandleTest, WriteToReadOnlyHandleThrows)
{
    const fs::path path = fileWith("data");
    auto handle = ThrowingFileHandle::forReadingFrom(path);
    handle.setUseDeprecatedAPI(true);
    try {
        handle.write(bytes("x"));
        FAIL() << "write on a read-only handle did not throw";
    } catch (const FileHandleError& error) {
        // EBADF is the system's answer to writing on a descriptor opened only for reading.
        EXPECT_EQ(error.errorNumber(), EBADF);
        EXPECT_EQ(error.operation(), "write");
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos);
    }
    EXPECT_EQ(contentOf(path), "data");
}

TEST_F(ThrowingFileHandleTest, ClosedAndMovedFromHandlesThrow)
{
    const fs::path path = fileWith("data");
    auto handle = ThrowingFileHandle::forUpdating(path);
    auto moved = std::move(handle);
    // The move hands the open file to `moved`; the source then behaves like a closed handle and
    // throws.
    EXPECT_THROW((void)handle.offset(), FileHandleError); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.read(2), bytes("da"));

    moved.close();
    moved.close(); // closing twice does nothing
    EXPECT_THROW((void)moved.read(1), FileHandleError);
    EXPECT_THROW((void)moved.readToEnd(), FileHandleError);
    EXPECT_THROW(moved.write(bytes("x")), FileHandleError);
    EXPECT_THROW((void)moved.offset(), FileHandleError);
    EXPECT_THROW((void)moved.seekToEnd(), FileHandleError);
    EXPECT_THROW(moved.seek(0), FileHandleError);
    EXPECT_THROW(moved.truncate(0), FileHandleError);
    EXPECT_THROW(moved.synchronize(), FileHandleError);
    // The refused write and `truncate(0)` must not have touched the file.
    EXPECT_EQ(contentOf(path), "data");
}

TEST_F(ThrowingFileHandleTest, OffsetsBeyondTheSignedRangeAreRefused)
{
    auto handle = ThrowingFileHandle::forUpdating(fileWith("data"));
    try {
        // 2^63 is one more than the largest signed 64-bit offset, so it is the smallest value that
        // has to be refused.
        handle.seek(std::uint64_t{1} << 63);
        FAIL() << "seek past the signed range did not throw";
    } catch (const FileHandleError& error) {
        EXPECT_EQ(error.errorNumber(), EINVAL);
    }
    // All bits set would turn into -1 if converted to a signed offset.
    EXPECT_THROW(handle.truncate(~std::uint64_t{0}), FileHandleError);
    // Neither refused call moved the offset.
    EXPECT_EQ(handle.offset(), 0U);
}

} // namespace
} // namespace korvana::common
