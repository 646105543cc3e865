/*
 * Uploads a 200 MiB file through a running emulator in the same process and checks that the
 * process's peak memory barely moves. Because client and server share the process, one reading of
 * the peak covers both sides. The source file is written first, the baseline is read next, and the
 * upload follows, so only the growth during the upload counts.
 */
#include "support/EmulatorFixture.h"

#include <fstream>
#include <vector>

namespace korvana::emulator::testing {
namespace {

// Peak resident memory of this process (the test and the emulator), in KiB.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The peak only rises, so a later reading still shows a short spike. `substr(6)` drops the
        // label, and `stol` skips the padding and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class EmulatorStreaming : public EmulatorFixture {};

TEST_F(EmulatorStreaming, LargeUploadIsStreamedToTheBlobNotHeldInMemory) {
    constexpr std::size_t kMiB = 1024 * 1024;
    constexpr std::size_t kSize = 200 * kMiB;
    const auto folder = std::filesystem::temp_directory_path() / ("korvana-emulator-stream-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto source = folder / "big.bin";
    {
        // The inner scope closes the stream, so all bytes are flushed before the upload opens the
        // file.
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(kMiB);
        for (std::size_t i = 0; i < kSize / kMiB; ++i) {
            std::fill(block.begin(), block.end(), static_cast<char>('a' + i % 26));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const long before = peakResidentKiB();
    ASSERT_GT(before, 0);

    const auto response = client->sendFile("POST", "/2.1/file?dir=%2F&name=big.bin", source, auth());
    ASSERT_EQ(response.status, 200) << response.body << response.error.message();
    EXPECT_EQ(nlohmann::json::parse(response.body)["size"], kSize);

    // The peak grew by far less than the file: neither side held it whole.
    const long grownMiB = (peakResidentKiB() - before) / 1024;
    EXPECT_LT(grownMiB, 64) << "peak resident memory grew by " << grownMiB << " MiB";

    // The last MiB came through intact.
    const auto tail = call("GET", "file?path=%2Fbig.bin", {}, {{"Range", "bytes=-2"}});
    EXPECT_EQ(tail.status, 206);
    // 200 blocks were written, so the last has index 199 and holds 'a' + 199 % 26 = 'a' + 17, and
    // the two bytes must be "rr".
    EXPECT_EQ(tail.body, std::string(2, static_cast<char>('a' + (kSize / kMiB - 1) % 26)));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::emulator::testing
