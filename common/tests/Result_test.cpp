/*
 * Checks the helpers that turn a result into an optional and a value into text. A result is read
 * through two accessors, and the one for the other case must give an empty optional instead of
 * throwing. Text comes from `describeOr`, which takes an optional and a fallback that is either a
 * callable or plain text, and from `plainDescription`, which takes the value itself.
 */
#include <KorvanaCommon/OptionalDescription.h>
#include <KorvanaCommon/Result.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

using korvana::common::describeOr;
using korvana::common::plainDescription;
using korvana::common::Result;
using korvana::common::resultError;
using korvana::common::resultValue;

namespace {

enum class Failure { offline, refused };

// Has no text form except its stream operator, so describing it has to go through `operator<<`.
struct Streamable {
    int id;
};

std::ostream& operator<<(std::ostream& stream, const Streamable& value)
{
    return stream << "item#" << value.id;
}

} // namespace

TEST(Result, AccessorsGiveOnlyTheirOwnCase)
{
    const Result<std::string, Failure> success = "done";
    const Result<std::string, Failure> failure = std::unexpected(Failure::refused);
    EXPECT_EQ(resultValue(success), "done");
    EXPECT_EQ(resultError(success), std::nullopt);
    EXPECT_EQ(resultValue(failure), std::nullopt);
    EXPECT_EQ(resultError(failure), Failure::refused);

    // A result without a value still has its failure read.
    const Result<void, Failure> voidFailure = std::unexpected(Failure::offline);
    EXPECT_EQ(resultError(voidFailure), Failure::offline);
    EXPECT_EQ(resultError(Result<void, Failure>()), std::nullopt);

    // Move-only payloads come out of a temporary result.
    auto owned = resultValue(Result<std::unique_ptr<int>, Failure>(std::make_unique<int>(4)));
    // Stops the test here when empty, because the next line dereferences the optional and then the
    // pointer.
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(**owned, 4);
}

TEST(DescribeOr, DescribesThePresentValueAndFallsBackLazily)
{
    int fallbackCalls = 0;
    const auto fallback = [&] {
        ++fallbackCalls;
        return std::string("none");
    };

    EXPECT_EQ(describeOr(std::optional<int>(42), fallback), "42");
    EXPECT_EQ(describeOr(std::optional<std::string>("text"), fallback), "text");
    EXPECT_EQ(describeOr(std::optional<bool>(false), fallback), "false");
    // Still zero after three present values; `false` counts as present, so the fallback must not
    // run for it.
    EXPECT_EQ(fallbackCalls, 0);

    EXPECT_EQ(describeOr(std::optional<int>(), fallback), "none");
    EXPECT_EQ(fallbackCalls, 1);
    EXPECT_EQ(describeOr(std::optional<int>(), "-"), "-");
    EXPECT_EQ(describeOr(std::optional<Streamable>(Streamable{7}), "-"), "item#7");
}

TEST(PlainDescription, FloatingPointKeepsItsFraction)
{
    EXPECT_EQ(plainDescription(5.0), "5.0");
    EXPECT_EQ(plainDescription(-2.0), "-2.0");
    EXPECT_EQ(plainDescription(0.25), "0.25");
    EXPECT_EQ(plainDescription(1e-7), "1e-07");
    // An integer gets no fraction: 7 gives "7", while the double 5.0 above gives "5.0".
    EXPECT_EQ(plainDescription(7), "7");
}
