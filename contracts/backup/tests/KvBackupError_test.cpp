#include <KorvanaBackup/KvBackupError.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using korvana::backup::AnyError;
using korvana::backup::KvBackupError;
using Kind = KvBackupError::Kind;

namespace {

// Stands for the backup engine's own error type, which this library cannot see.
struct EngineFailure {
    std::string reason;
};

} // namespace

TEST(KvBackupError, CasesCarryTheirPayloadsAndDescribeThemselves)
{
    struct Case {
        KvBackupError error;
        Kind kind;
        const char* description;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {KvBackupError::incompatibleImplementation("settings"), Kind::incompatibleImplementation,
         "incompatibleImplementation: settings", "settings"},
        {KvBackupError::incompatibleImplementation(), Kind::incompatibleImplementation, "incompatibleImplementation",
         std::nullopt},
        {KvBackupError::backupEngineError(AnyError("Engine", 17)), Kind::backupEngineError,
         "backupEngineError: Engine error 17", std::nullopt},
        {KvBackupError::backupEngineError(AnyError("Engine", 17, "disk gone")), Kind::backupEngineError,
         "backupEngineError: disk gone", std::nullopt},
        {KvBackupError::emptyResult("no list"), Kind::emptyResult, "emptyResult: no list", "no list"},
        {KvBackupError::emptyResult(), Kind::emptyResult, "emptyResult", std::nullopt},
        {KvBackupError::cancelled(), Kind::cancelled, "cancelled", std::nullopt},
        {KvBackupError::contactsAccessDenied(), Kind::contactsAccessDenied, "contactsAccessDenied", std::nullopt},
        {KvBackupError::photosAccessDenied(), Kind::photosAccessDenied, "photosAccessDenied", std::nullopt},
        {KvBackupError::calendarsAccessDenied(), Kind::calendarsAccessDenied, "calendarsAccessDenied", std::nullopt},
        {KvBackupError::insufficientLocalStorage(), Kind::insufficientLocalStorage, "insufficientLocalStorage",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.engineError() != nullptr, c.kind == Kind::backupEngineError);
    }
}

TEST(KvBackupError, EngineErrorsOfTheBackupDomainBecomeTheirCases)
{
    struct Case {
        const char* domain;
        std::int64_t code;
        Kind kind;
    };
    const Case cases[] = {
        {"BackupSDKError", 201, Kind::contactsAccessDenied},
        {"BackupSDKError", 301, Kind::photosAccessDenied},
        {"BackupSDKError", 801, Kind::calendarsAccessDenied},
        {"BackupSDKError", 602, Kind::insufficientLocalStorage},
        {"BackupSDKError", 202, Kind::backupEngineError},
        {"BackupSDKError", 0, Kind::backupEngineError},
        {"BackupSDKError", -301, Kind::backupEngineError},
        {"OtherDomain", 301, Kind::backupEngineError},
        {"backupsdkerror", 201, Kind::backupEngineError},
        {"", 602, Kind::backupEngineError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
        const KvBackupError converted = KvBackupError::fromEngineError(AnyError(c.domain, c.code));
        EXPECT_EQ(converted.kind(), c.kind);
        if (c.kind == Kind::backupEngineError) {
            ASSERT_NE(converted.engineError(), nullptr);
            EXPECT_EQ(converted.engineError()->domain(), c.domain);
            EXPECT_EQ(converted.engineError()->code(), c.code);
        } else {
            EXPECT_EQ(converted.engineError(), nullptr);
        }
    }
}

TEST(KvBackupError, AnOtherEngineErrorIsWrappedUnchanged)
{
    const KvBackupError converted = KvBackupError::fromEngineError(
        AnyError(EngineFailure{"index corrupt"}, "BackupSDKError", 900, "The backup index is corrupt."));
    ASSERT_EQ(converted.kind(), Kind::backupEngineError);
    const AnyError* wrapped = converted.engineError();
    ASSERT_NE(wrapped, nullptr);
    ASSERT_NE(wrapped->as<EngineFailure>(), nullptr);
    EXPECT_EQ(wrapped->as<EngineFailure>()->reason, "index corrupt");
    EXPECT_EQ(wrapped->as<std::string>(), nullptr);
    EXPECT_EQ(converted.description(), "backupEngineError: The backup index is corrupt.");

    // Copies keep the wrapped value.
    const KvBackupError copy = converted; // NOLINT(performance-unnecessary-copy-initialization)
    ASSERT_NE(copy.engineError()->as<EngineFailure>(), nullptr);
    EXPECT_EQ(copy.engineError()->as<EngineFailure>()->reason, "index corrupt");
}
