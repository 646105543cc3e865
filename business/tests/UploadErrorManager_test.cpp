// Which failed uploads are restarted automatically, which failures mean the
// link dropped, and how long a repeat after a dropped link waits.

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/ExternalShareAccessToken.h>
#include <KorvanaBusiness/uploads/UploadErrorManager.h>

#include <gtest/gtest.h>

#include <vector>

namespace korvana::business {
namespace {

// Puts a business error in the two layers in which an upload item carries it, so isRetryable has
// to unwrap both to decide.
UploadError wrapping(const BusinessError& error)
{
    return UploadError::error(AnyError(error));
}

TEST(UploadErrorManager, onlyTimeOutsAndServerErrorsAreRetried)
{
    const auto scope = BusinessTokenScope::userSpace().apiScope();
    // An empty reason stands for a failure without any recorded error, which must not be retried.
    struct Case {
        std::optional<UploadError> reason;
        bool retried;
    };
    // The decision goes by particular errors, not by the whole 5xx range: insufficientStorage and
    // unknown(599) are refused. One row wraps an API error directly, without a BusinessError
    // around it, and must still be retried. A missing connection is not retryable here because the
    // connection check in the next test covers it.
    const std::vector<Case> cases{
        {wrapping(BusinessError::timeout()), true},
        {wrapping(BusinessError::apiError(api::APIError::serverError())), true},
        {wrapping(BusinessError::apiError(api::APIError::badGateway())), true},
        {wrapping(BusinessError::apiError(api::APIError::serviceUnavailable())), true},
        {wrapping(BusinessError::apiError(api::APIError::gatewayTimeout())), true},
        {UploadError::error(AnyError(api::APIError::serviceUnavailable())), true},
        {wrapping(BusinessError::apiError(api::APIError::insufficientStorage())), false},
        {wrapping(BusinessError::apiError(api::APIError::forbidden())), false},
        {wrapping(BusinessError::apiError(api::APIError::unknown(599))), false},
        {wrapping(BusinessError::noConnection()), false},
        {wrapping(BusinessError::cancelled()), false},
        {UploadError::error(std::nullopt), false},
        {UploadError::unexpectedSituation("UploadPackageDelegate is nil"), false},
        {UploadError::insufficientStorage(), false},
        {std::nullopt, false},
    };
    // The index is printed on failure to identify the row, counted from 0: row 6 is
    // insufficientStorage.
    for (std::size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(KvUploadErrorManager::isRetryable(cases[index].reason, scope), cases[index].retried) << index;
    }
}

TEST(UploadErrorManager, aLostConnectionIsTheURLErrorMinus1005OrNoConnection)
{
    // Builds an API error in the platform's URL error domain, so that the cases below differ only
    // in the code.
    const auto urlError = [](int code) {
        return BusinessError::apiError(api::APIError::error({std::string(PlatformError::urlErrorDomain), code, "x"}));
    };
    EXPECT_TRUE(KvUploadErrorManager::isConnectionRelatedError(urlError(-1005)));
    EXPECT_TRUE(KvUploadErrorManager::isConnectionRelatedError(BusinessError::noConnection()));
    EXPECT_FALSE(KvUploadErrorManager::isConnectionRelatedError(urlError(-1001)));
    // The code alone is not enough: -1005 from another domain is no lost connection.
    EXPECT_FALSE(KvUploadErrorManager::isConnectionRelatedError(
        BusinessError::apiError(api::APIError::error({"OtherDomain", -1005, "x"}))));
    // A time-out is retryable but not connection related, the reverse of noConnection, so the two
    // checks keep these cases apart.
    EXPECT_FALSE(KvUploadErrorManager::isConnectionRelatedError(BusinessError::timeout()));
}

TEST(UploadErrorManager, repeatsAfterALostConnectionGoAtOnceThenWaitDoublingToThirtySeconds)
{
    ConnectionRetryBackoff backoff;
    std::vector<long> waits;
    // Nine repeats reach past the cap: after 16000 ms doubling would give 32000, which is cut to
    // 30000 and stays there.
    for (int repeat = 0; repeat < 9; ++repeat) {
        waits.push_back(static_cast<long>(backoff.next().count()));
    }
    EXPECT_EQ(waits, (std::vector<long>{0, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    // A reset brings back the whole sequence, including the first repeat without a wait, and not
    // just the 1000 ms step.
    backoff.reset();
    EXPECT_EQ(backoff.next().count(), 0);
    EXPECT_EQ(backoff.next().count(), 1000);
}

} // namespace
} // namespace korvana::business
