/*
 * Checks how delegate errors compare, describe themselves and arise from business errors. A small
 * failure type is wrapped in an AnyError, and a local classifier unwraps it again to choose the
 * case. The tests then look at both the resulting case and the error kept inside it.
 */
#include <KorvanaBackup/BackupAPIDelegateError.h>

#include <gtest/gtest.h>

#include <string>

using korvana::backup::AnyError;
using korvana::backup::BackupAPIDelegateError;
using Kind = BackupAPIDelegateError::Kind;

namespace {

// Stands for the business layer's error, which wraps the REST client's error.
struct BusinessFailure {
    enum class Api { notFound, conflict, offline } api;
};

AnyError wrap(BusinessFailure::Api api)
{
    // The code is the enumerator's position, so offline gives 2. The classifier ignores it and
    // reads the wrapped value instead.
    return AnyError(BusinessFailure{api}, "BusinessError", static_cast<int>(api));
}

Kind classify(const AnyError& error)
{
    // The typed lookup gives null when the error holds something else, so a foreign error is
    // classified as unknown rather than dereferenced.
    const auto* business = error.as<BusinessFailure>();
    if (business == nullptr) {
        return Kind::unknown;
    }
    switch (business->api) {
    case BusinessFailure::Api::notFound: return Kind::notFound;
    case BusinessFailure::Api::conflict: return Kind::conflict;
    case BusinessFailure::Api::offline: break;
    }
    return Kind::unknown;
}

} // namespace

TEST(BackupAPIDelegateError, EqualityComparesTheCaseOnly)
{
    const auto unknownA = BackupAPIDelegateError::unknown(AnyError("A", 1));
    const auto unknownB = BackupAPIDelegateError::unknown(AnyError("B", 2));
    // Domain and code both differ here, yet the two are equal: callers can compare cases without
    // knowing the cause. The cause therefore needs its own checks below.
    EXPECT_EQ(unknownA, unknownB);
    EXPECT_EQ(BackupAPIDelegateError::notFound(), BackupAPIDelegateError::notFound());
    EXPECT_EQ(BackupAPIDelegateError::conflict(), BackupAPIDelegateError::conflict());
    EXPECT_NE(BackupAPIDelegateError::notFound(), BackupAPIDelegateError::conflict());
    EXPECT_NE(BackupAPIDelegateError::notFound(), unknownA);
    EXPECT_NE(BackupAPIDelegateError::conflict(), unknownA);

    EXPECT_EQ(unknownA.underlyingError()->domain(), "A");
    EXPECT_EQ(unknownA.description(), "unknown: A error 1");
    EXPECT_EQ(BackupAPIDelegateError::notFound().underlyingError(), nullptr);
    EXPECT_EQ(BackupAPIDelegateError::notFound().description(), "notFound");
    EXPECT_EQ(BackupAPIDelegateError::conflict().description(), "conflict");
}

TEST(BackupAPIDelegateError, BusinessErrorsMapThroughTheClassification)
{
    EXPECT_EQ(BackupAPIDelegateError::fromBusinessError(wrap(BusinessFailure::Api::notFound), classify).kind(),
              Kind::notFound);
    EXPECT_EQ(BackupAPIDelegateError::fromBusinessError(wrap(BusinessFailure::Api::conflict), classify).kind(),
              Kind::conflict);

    const auto other = BackupAPIDelegateError::fromBusinessError(wrap(BusinessFailure::Api::offline), classify);
    // These are assertions that stop the test, because the later lines dereference the pointers
    // they check.
    ASSERT_EQ(other.kind(), Kind::unknown);
    ASSERT_NE(other.underlyingError(), nullptr);
    ASSERT_NE(other.underlyingError()->as<BusinessFailure>(), nullptr);
    // Finding offline again shows that the original value survived the wrapping, not just its
    // domain and code.
    EXPECT_EQ(other.underlyingError()->as<BusinessFailure>()->api, BusinessFailure::Api::offline);

    // Without a classification nothing can be recognised: the error is kept as unknown.
    const auto unclassified = BackupAPIDelegateError::fromBusinessError(wrap(BusinessFailure::Api::notFound), {});
    // The classifier above would have mapped this same failure to notFound, so unknown can only
    // come from its absence.
    EXPECT_EQ(unclassified.kind(), Kind::unknown);
    EXPECT_NE(unclassified.underlyingError()->as<BusinessFailure>(), nullptr);
}
