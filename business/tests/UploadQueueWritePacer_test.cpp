#include <KorvanaBusiness/uploads/QueueWritePacer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using Pacer = QueueWritePacer;
using Clock = Pacer::Clock;

TEST(UploadQueueWritePacing, TheWaitIsTheLongestOfTheFloorTheWritesDurationAndItsBytes)
{
    struct Case {
        Clock::duration duration;
        std::uint64_t bytes;
        bool newUpload;
        Clock::duration spacing;
    };
    const Case cases[] = {
        {1ms, 10 * 1024, false, 100ms},                    // a small queue: the floor
        {30ms, 10 * 1024, false, 300ms},                   // a slow disk: ten times the write
        {2ms, 2 * Pacer::bytesPerSecond, false, 2s},       // a large queue: its bytes
        {50ms, Pacer::bytesPerSecond / 4, false, 500ms},   // the duration beats the bytes
        {2ms, 2 * Pacer::bytesPerSecond, true, 100ms},     // a new upload waits only for the cost
        {30ms, 2 * Pacer::bytesPerSecond, true, 300ms},
        {2ms, 20 * Pacer::bytesPerSecond, false, 5s},      // the bytes' wait has a ceiling
        {1s, 20 * Pacer::bytesPerSecond, false, 10s},      // the duration's has none
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Pacer::spacingAfter(c.duration, c.bytes, c.newUpload), c.spacing)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.duration).count() << " ms, " << c.bytes
            << " bytes, new upload " << c.newUpload;
    }
}

TEST(UploadQueueWritePacing, TheFirstWriteRunsAtOnceAndLaterOnesCountFromTheEndOfTheLast)
{
    Pacer pacer;
    const auto t0 = Clock::time_point{} + 1000s;
    EXPECT_LE(pacer.nextAllowed(), t0);
    pacer.wrote(t0, t0 + 5ms, Pacer::bytesPerSecond / 2);
    EXPECT_EQ(pacer.nextAllowed(), t0 + 5ms + 500ms);
    EXPECT_EQ(pacer.nextAllowed(true), t0 + 5ms + 100ms);
    // Only the last write counts: a small one after a large one.
    pacer.wrote(t0 + 600ms, t0 + 601ms, 100);
    EXPECT_EQ(pacer.nextAllowed(), t0 + 701ms);
    // A clock that went back reads as a write of no time.
    pacer.wrote(t0 + 2s, t0 + 1s, 100);
    EXPECT_EQ(pacer.nextAllowed(), t0 + 1s + 100ms);
}

/// A long run of uploads that each leave a finished package in the queue,
/// written as soon as the pacer allows: the file grows all the time, the
/// bytes written per second do not.
TEST(UploadQueueWritePacing, AQueueThatKeepsGrowingIsWrittenAtABoundedRate)
{
    constexpr auto run = 120s;
    constexpr std::uint64_t growthPerSecond = 40 * 1024;  // some 100 small uploads a second, to 4.7 MiB
    constexpr std::uint64_t diskBytesPerSecond = 200ULL * 1024 * 1024;
    const auto simulate = [&](bool paced) {
        Pacer pacer;
        std::uint64_t written = 0;
        std::uint64_t writes = 0;
        auto now = Clock::time_point{} + 1s;
        const auto end = now + run;
        while (now < end) {
            const auto elapsed = std::chrono::duration<double>(now - (Clock::time_point{} + 1s)).count();
            const auto size = static_cast<std::uint64_t>(elapsed * growthPerSecond) + 1024;
            const auto took = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(size) / diskBytesPerSecond));
            pacer.wrote(now, now + took, size);
            written += size;
            ++writes;
            now = paced ? pacer.nextAllowed() : now + took + Pacer::minimumSpacing;
        }
        return std::pair{written, writes};
    };
    const auto [pacedBytes, pacedWrites] = simulate(true);
    const auto [fixedBytes, fixedWrites] = simulate(false);
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(run).count());
    // One more write's worth for the last one, which comes before its wait.
    EXPECT_LE(pacedBytes, Pacer::bytesPerSecond * seconds + growthPerSecond * seconds);
    EXPECT_LT(pacedBytes * 5, fixedBytes) << "the fixed spacing wrote " << fixedBytes << " bytes in " << fixedWrites
                                          << " writes, the paced one " << pacedBytes << " in " << pacedWrites;
}

} // namespace
} // namespace korvana::business
