/*
 * Checks who owns the bytes of a buffer after copies, assignments and moves, and when two byte
 * sequences count as equal. The first test passes one 300-byte pattern from buffer to buffer and
 * compares it with a vector taken at the start; the second compares a fixed buffer with other
 * containers.
 */
#include <KorvanaCommon/ByteBuffer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace korvana::common {
namespace {

TEST(ByteBuffer, CopiesOwnTheirBytesAndMovesLeaveTheSourceEmpty)
{
    auto original = ByteBuffer::forOverwrite(300);
    ASSERT_EQ(original.size(), 300u);
    // The values wrap after 255, so the last of the 300 bytes is 43.
    std::iota(original.begin(), original.end(), std::uint8_t{0});
    const std::vector<std::uint8_t> expected = original.toVector();

    ByteBuffer copy = original;
    copy[0] = 0xff;
    EXPECT_EQ(original, expected);
    EXPECT_NE(copy, original);
    EXPECT_NE(copy.data(), original.data());

    ByteBuffer assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);
    // Assigning a buffer to itself, here through a reference, must not lose its bytes.
    const ByteBuffer& itself = assigned;
    assigned = itself;
    EXPECT_EQ(assigned, expected);

    const auto* storage = original.data();
    ByteBuffer moved = std::move(original);
    // A move hands over the storage itself: the address stays the same and no byte is copied.
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(moved, expected);
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(original.data(), nullptr);

    copy = std::move(moved);
    EXPECT_EQ(copy, expected);
    EXPECT_TRUE(moved.empty());
}

TEST(ByteBuffer, ComparesItsBytesWithBuffersVectorsAndSpans)
{
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
    const ByteBuffer buffer{std::span<const std::uint8_t>(bytes)};
    struct Case {
        const char* label;
        std::vector<std::uint8_t> other;
        bool equal;
    };
    const Case cases[] = {
        {"the same bytes", {1, 2, 3, 4}, true},
        {"one byte differs", {1, 2, 3, 5}, false},
        {"a prefix", {1, 2, 3}, false},
        {"longer", {1, 2, 3, 4, 0}, false},
        {"empty", {}, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        // Equality has to hold in both operand orders and for each operand type.
        EXPECT_EQ(buffer == each.other, each.equal);
        EXPECT_EQ(each.other == buffer, each.equal);
        EXPECT_EQ(buffer == std::span<const std::uint8_t>(each.other), each.equal);
        EXPECT_EQ(buffer == ByteBuffer(std::span<const std::uint8_t>(each.other)), each.equal);
    }
    EXPECT_EQ(ByteBuffer{}, ByteBuffer::forOverwrite(0));
    EXPECT_EQ(ByteBuffer{}, std::vector<std::uint8_t>{});
    EXPECT_EQ((ByteBuffer{1, 2, 3, 4}), buffer);

    ByteBuffer cut = buffer;
    cut.truncate(2);
    EXPECT_EQ(cut, (std::vector<std::uint8_t>{1, 2}));
    // Truncating to more than the current size leaves the buffer as it is; it never grows.
    cut.truncate(5);
    EXPECT_EQ(cut.size(), 2u);
}

} // namespace
} // namespace korvana::common
