// The records the engine hands to the host's upload calls, on real files.

#include "support/TempFolder.h"

#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// One fixed date for the whole file, so the equality checks depend on neither the clock nor a
// file's own timestamps.
const common::Date someDate{std::chrono::seconds(1'600'000'000)};

// Built from the iterator range, so the string has exactly as many characters as there are bytes,
// zero bytes included, and can be compared with a substr of the written content.
std::string text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(UploadDescriptionsTest, ParentDateComesFromEitherCase)
{
    // A parent named without a date answers nullopt in both cases, not some default date.
    EXPECT_EQ(LocalItemParentUploadInfo::pid("p").modificationDate(), std::nullopt);
    EXPECT_EQ(LocalItemParentUploadInfo::url("Photos").modificationDate(), std::nullopt);
    EXPECT_EQ(LocalItemParentUploadInfo::pid("p", someDate).modificationDate(), someDate);
    EXPECT_EQ(LocalItemParentUploadInfo::url("Photos", someDate).modificationDate(), someDate);
    // Both hold the same text "p", so the two can differ only if the comparison also looks at
    // which case is held.
    EXPECT_NE(LocalItemParentUploadInfo::pid("p"), LocalItemParentUploadInfo::url("p"));
}

TEST(UploadDescriptionsTest, NewItemCarriesAtMostTheChunkOfTheRecordedSize)
{
    TempFolder temp;
    const auto file = temp.path() / "report.txt";
    // The file is 104 bytes long: a recorded size of 100 stops just before "tail", and one of 200
    // lies beyond the end.
    writeFile(file, std::string(100, 'x') + "tail");

    struct Case {
        std::uint64_t chunkSize;
        std::uint64_t recordedSize;
        std::size_t expected;
    };
    // The recorded size bounds the read, not the size on disk.
    for (const auto& c : {Case{5120, 100, 100}, Case{0, 104, 0}, Case{10, 104, 10}, Case{5120, 200, 104}}) {
        // The expected length is the smallest of the chunk size, the recorded size and what the
        // file can give: 5120/100 gives 100, 10/104 gives 10, and 5120/200 gives 104 because the
        // file ends there. A chunk size of 0 still makes a record, with no bytes in it.
        auto record = NewLocalItemUploadInfo::make(file, c.chunkSize, c.recordedSize,
                                                   LocalItemParentUploadInfo::pid("parent", someDate), someDate);
        ASSERT_TRUE(record.has_value()) << record.error().description();
        EXPECT_EQ(record->data().size(), c.expected) << c.chunkSize << "/" << c.recordedSize;
        EXPECT_EQ(record->name(), "report.txt");
        EXPECT_EQ(record->parent(), LocalItemParentUploadInfo::pid("parent", someDate));
        EXPECT_EQ(record->modificationDate(), someDate);
    }

    auto missing = NewLocalItemUploadInfo::make(temp.path() / "gone.txt", 10, 10,
                                                LocalItemParentUploadInfo::pid("parent"), someDate);
    ASSERT_FALSE(missing.has_value());
    // The system's own error has to come through, so that a caller can tell a vanished file from
    // other failures.
    EXPECT_TRUE(missing.error().isSystemError(ENOENT)) << missing.error().description();
}

TEST(UploadDescriptionsTest, NewItemFromTheOpenedFileNamesItsBytesInsteadOfHoldingThem)
{
    TempFolder temp;
    const auto file = temp.path() / "report.txt";
    writeFile(file, std::string(100, 'x') + "tail");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The recorded inode is passed as decimal text. It is taken from the file itself here, so the
    // check for a swapped file lets it through.
    auto source = UploadSourceFile::open(temp.path(), file, std::to_string(status.st_ino));
    ASSERT_TRUE(source.has_value()) << source.error().description();

    struct Case {
        std::uint64_t chunkSize;
        std::uint64_t recordedSize;
        std::uint64_t expected;
    };
    // The recorded size and the size on disk both bound the part.
    for (const auto& c : {Case{5120, 100, 100}, Case{0, 104, 0}, Case{10, 104, 10}, Case{5120, 200, 104}}) {
        auto record = NewLocalItemUploadInfo::make(*source, c.chunkSize, c.recordedSize,
                                                   LocalItemParentUploadInfo::pid("parent", someDate), someDate);
        ASSERT_TRUE(record.has_value()) << record.error().description();
        EXPECT_TRUE(record->data().empty());
        // A length of 0 is expressed as no part at all, never as a part of zero bytes; otherwise
        // the part names the opened path, offset 0 and the bounded length.
        const auto expected = c.expected == 0 ? std::nullopt
                                              : std::optional(UploadFilePart{(*source)->openedFilePath(), 0, c.expected});
        EXPECT_EQ(record->filePart(), expected) << c.chunkSize << "/" << c.recordedSize;
        EXPECT_EQ(record->name(), "report.txt");
    }
}

TEST(UploadDescriptionsTest, TheSourceIsTheRecordedRegularFileAsItWasWhenOpened)
{
    TempFolder temp;
    const auto file = temp.path() / "a.txt";
    writeFile(file, "0123456789");
    writeFile(temp.path() / "b.txt", "other");
    fs::create_directory(temp.path() / "dir");
    // lstat describes the path itself and does not follow a symbolic link. The check is an EXPECT
    // because the lambda returns a value, which the bare return inside an ASSERT would not allow.
    const auto inode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return std::to_string(status.st_ino);
    };

    // Another file under the recorded name, and a folder, are refused.
    auto swapped = UploadSourceFile::open(temp.path(), file, inode(temp.path() / "b.txt"));
    ASSERT_FALSE(swapped.has_value());
    // a.txt exists and is readable; only the inode, which is that of b.txt, makes the open fail.
    EXPECT_EQ(swapped.error().code, make_error_code(FileManagerErrorCode::fileReadUnknown));
    auto folder = UploadSourceFile::open(temp.path(), temp.path() / "dir", inode(temp.path() / "dir"));
    ASSERT_FALSE(folder.has_value());
    // The folder is opened with its own inode, so the refusal comes from its not being a regular
    // file.
    EXPECT_TRUE(folder.error().isSystemError(EINVAL)) << folder.error().description();

    // The part named is bounded by the size the file had when it was opened.
    auto source = UploadSourceFile::open(temp.path(), file, inode(file));
    ASSERT_TRUE(source.has_value()) << source.error().description();
    EXPECT_EQ((*source)->sizeWhenOpened(), 10);
    // The file now holds 50 bytes, and the record below is asked for 50 with a chunk of 5120. The
    // part still ends at 10, the smallest of 5120, 50 and the size kept from the opening.
    writeFile(file, std::string(50, 'y'));
    auto record = NewLocalItemUploadInfo::make(*source, 5120, 50, LocalItemParentUploadInfo::pid("parent", someDate),
                                               someDate);
    ASSERT_TRUE(record.has_value()) << record.error().description();
    EXPECT_EQ(record->filePart(), std::optional(UploadFilePart{(*source)->openedFilePath(), 0, 10}));
}

TEST(UploadDescriptionsTest, PartialChunkIsReadFromTheFileAsItIsNow)
{
    TempFolder temp;
    const auto file = temp.path() / "data.bin";
    std::string content;
    // The letters repeat every 26 bytes, so a read that starts a few bytes off gives different
    // text and fails the comparison.
    for (int i = 0; i < 3000; ++i) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    writeFile(file, content);

    // Only the range varies between the checks. The path is kept, not the content, which is why
    // the rewrites of the file further down show up in later calls.
    auto part = [&](std::int64_t lower, std::int64_t upper) {
        return ExistingLocalItemPartialInfo{file, "r-1", ByteRange{lower, upper}, someDate};
    };
    EXPECT_EQ(part(1'048'576, 2'097'152).offset(), 1'048'576U);
    // A negative lower bound counts as the start of the file; the offset is unsigned and could not
    // carry it.
    EXPECT_EQ(part(-4, 10).offset(), 0U);

    // Inside, across the end (clamped) and over the whole file.
    EXPECT_EQ(text(*part(10, 20).dataChunk()), content.substr(10, 10));
    // 2048 to 4096 reaches past the 3000 bytes, so the chunk is the last 952 bytes.
    EXPECT_EQ(text(*part(2048, 4096).dataChunk()), content.substr(2048));
    EXPECT_EQ(text(*part(0, 5'242'880).dataChunk()), content);
    // The length a host sends straight from the file is the length read.
    for (const auto& range : {part(10, 20), part(2048, 4096), part(0, 5'242'880), part(20, 10)}) {
        auto length = range.chunkLength();
        ASSERT_TRUE(length.has_value());
        // The reversed range 20 to 10 is in the list too: it must have a length, and that length
        // must agree with what is read.
        EXPECT_EQ(*length, range.dataChunk()->size());
    }

    // Starting exactly at the end, or past it.
    for (const auto& range : {part(3000, 4096), part(4096, 8192)}) {
        // An offset equal to the size is an error and not an empty chunk, so 3000 fails just as
        // 4096 does.
        EXPECT_FALSE(range.chunkLength().has_value());
        auto chunk = range.dataChunk();
        ASSERT_FALSE(chunk.has_value());
        EXPECT_EQ(chunk.error().code, make_error_code(FileManagerErrorCode::fileReadUnknown));
        EXPECT_NE(chunk.error().message.find("is bigger than fileSize (3000)"), std::string::npos);
    }

    // Each call reads again: a file that shrank gives what is still there, or fails.
    writeFile(file, content.substr(0, 15));
    // Of the 15 bytes left, the range 10 to 20 still covers five.
    EXPECT_EQ(text(*part(10, 20).dataChunk()), content.substr(10, 5));
    EXPECT_FALSE(part(2048, 4096).dataChunk().has_value());
    writeFile(file, "");
    // In an empty file even offset 0 is at the end, so the rule seen above for offset 3000 applies
    // here as well.
    EXPECT_FALSE(part(0, 4096).dataChunk().has_value());
    fs::remove(file);
    auto gone = part(0, 4096).dataChunk();
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().isSystemError(ENOENT)) << gone.error().description();
}

} // namespace
} // namespace korvana::sync
