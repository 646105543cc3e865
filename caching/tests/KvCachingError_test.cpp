/*
 * Checks that each kind of caching error keeps its payload and turns it into a readable
 * description. Table rows cover kind and text, and separate checks cover the accessors and
 * rethrowing a wrapped exception.
 */
#include <KorvanaCaching/KvCachingError.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace korvana::caching {
namespace {

TEST(KvCachingError, CasesCarryTheirPayloadAndDescribeThemselves)
{
    struct Case {
        KvCachingError error;
        KvCachingError::Kind kind;
        std::string description;
    };
    // A wrapped std::exception adds its own message, while a thrown int and a null pointer have
    // none to give and share one fallback text. Without a message, persistenceError is described
    // by its bare name, with no trailing colon.
    const Case cases[] = {
        {KvCachingError::unknown(std::make_exception_ptr(std::runtime_error("disk full"))),
         KvCachingError::Kind::unknown, "unknown: disk full"},
        {KvCachingError::unknown(std::make_exception_ptr(42)), KvCachingError::Kind::unknown,
         "unknown: unknown error"},
        {KvCachingError::unknown(nullptr), KvCachingError::Kind::unknown, "unknown: unknown error"},
        {KvCachingError::persistenceError("Unsupported Kind basic"), KvCachingError::Kind::persistenceError,
         "persistenceError: Unsupported Kind basic"},
        {KvCachingError::persistenceError(std::nullopt), KvCachingError::Kind::persistenceError,
         "persistenceError"},
        {KvCachingError::directoryMissing(), KvCachingError::Kind::directoryMissing, "directoryMissing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
    }

    EXPECT_EQ(KvCachingError::persistenceError("x").message(), "x");
    EXPECT_EQ(KvCachingError::persistenceError(std::nullopt).message(), std::nullopt);
    EXPECT_EQ(KvCachingError::directoryMissing().underlyingError(), nullptr);
}

TEST(KvCachingError, UnknownKeepsTheUnderlyingErrorForRethrowing)
{
    const auto error = KvCachingError::unknown(std::make_exception_ptr(std::out_of_range("index 9")));
    // Must stop the test on null, because rethrowing a null exception pointer is undefined.
    ASSERT_NE(error.underlyingError(), nullptr);
    // Catching the exact type shows that the original exception was kept, not just its text.
    EXPECT_THROW(std::rethrow_exception(error.underlyingError()), std::out_of_range);
}

} // namespace
} // namespace korvana::caching
