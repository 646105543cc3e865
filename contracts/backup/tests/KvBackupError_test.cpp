/*
 * Checks the backup error type: what each case carries and prints, and how errors reported by the
 * engine are turned into cases. Four codes of one error domain become specific cases, while the
 * other domain and code pairs tried here are wrapped as `backupEngineError` with the original
 * error kept inside. The last test follows a wrapped error with a typed value through conversion
 * and copying.
 */
#include <KorvanaBackup/KvBackupError.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using korvana::backup::AnyError;
using korvana::backup::KvBackupError;
using BackupErrorKind = KvBackupError::Kind;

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
        BackupErrorKind kind;
        const char* description;
        // Stays empty for a wrapped engine error even when that error has a message; the message
        // then shows only in the description.
        std::optional<std::string> text;
    };
    // Without a message, an engine error is described by its domain and code, as in "Engine error
    // 17"; a message such as "disk gone" replaces both. Cases with an optional text leave out the
    // colon when there is none.
    const Case cases[] = {
        {KvBackupError::incompatibleImplementation("settings"), BackupErrorKind::incompatibleImplementation,
         "incompatibleImplementation: settings", "settings"},
        {KvBackupError::incompatibleImplementation(), BackupErrorKind::incompatibleImplementation, "incompatibleImplementation",
         std::nullopt},
        {KvBackupError::backupEngineError(AnyError("Engine", 17)), BackupErrorKind::backupEngineError,
         "backupEngineError: Engine error 17", std::nullopt},
        {KvBackupError::backupEngineError(AnyError("Engine", 17, "disk gone")), BackupErrorKind::backupEngineError,
         "backupEngineError: disk gone", std::nullopt},
        {KvBackupError::emptyResult("no list"), BackupErrorKind::emptyResult, "emptyResult: no list", "no list"},
        {KvBackupError::emptyResult(), BackupErrorKind::emptyResult, "emptyResult", std::nullopt},
        {KvBackupError::cancelled(), BackupErrorKind::cancelled, "cancelled", std::nullopt},
        {KvBackupError::contactsAccessDenied(), BackupErrorKind::contactsAccessDenied, "contactsAccessDenied", std::nullopt},
        {KvBackupError::photosAccessDenied(), BackupErrorKind::photosAccessDenied, "photosAccessDenied", std::nullopt},
        {KvBackupError::calendarsAccessDenied(), BackupErrorKind::calendarsAccessDenied, "calendarsAccessDenied", std::nullopt},
        {KvBackupError::insufficientLocalStorage(), BackupErrorKind::insufficientLocalStorage, "insufficientLocalStorage",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.text(), c.text);
        // The wrapped error is available for exactly one kind, so callers must test the pointer
        // for null before using it.
        EXPECT_EQ(c.error.engineError() != nullptr, c.kind == BackupErrorKind::backupEngineError);
    }
}

TEST(KvBackupError, EngineErrorsOfTheBackupDomainBecomeTheirCases)
{
    struct Case {
        const char* domain;
        std::int64_t code;
        BackupErrorKind kind;
    };
    // Domain and code must both match exactly. The neighbouring code 202, the negated -301, the
    // foreign domain with 301 and the lower-case domain with 201 all fall through to wrapping.
    const Case cases[] = {
        {"BackupSDKError", 201, BackupErrorKind::contactsAccessDenied},
        {"BackupSDKError", 301, BackupErrorKind::photosAccessDenied},
        {"BackupSDKError", 801, BackupErrorKind::calendarsAccessDenied},
        {"BackupSDKError", 602, BackupErrorKind::insufficientLocalStorage},
        {"BackupSDKError", 202, BackupErrorKind::backupEngineError},
        {"BackupSDKError", 0, BackupErrorKind::backupEngineError},
        {"BackupSDKError", -301, BackupErrorKind::backupEngineError},
        {"OtherDomain", 301, BackupErrorKind::backupEngineError},
        {"backupsdkerror", 201, BackupErrorKind::backupEngineError},
        {"", 602, BackupErrorKind::backupEngineError},
    };
    for (const Case& c : cases) {
        // Codes such as 301 and 201 appear in more than one row, so the trace needs the domain
        // too.
        SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
        const KvBackupError converted = KvBackupError::fromEngineError(AnyError(c.domain, c.code));
        EXPECT_EQ(converted.kind(), c.kind);
        if (c.kind == BackupErrorKind::backupEngineError) {
            // An ASSERT returns from the test on failure, which keeps the next two lines from
            // dereferencing null.
            ASSERT_NE(converted.engineError(), nullptr);
            EXPECT_EQ(converted.engineError()->domain(), c.domain);
            EXPECT_EQ(converted.engineError()->code(), c.code);
        } else {
            // A translated case no longer holds the engine's error, so its domain and code cannot
            // be read back from it.
            EXPECT_EQ(converted.engineError(), nullptr);
        }
    }
}

TEST(KvBackupError, AnOtherEngineErrorIsWrappedUnchanged)
{
    // The domain is the one with translated codes, but 900 is not among them, so this error takes
    // the wrapping path.
    const KvBackupError converted = KvBackupError::fromEngineError(
        AnyError(EngineFailure{"index corrupt"}, "BackupSDKError", 900, "The backup index is corrupt."));
    ASSERT_EQ(converted.kind(), BackupErrorKind::backupEngineError);
    const AnyError* wrapped = converted.engineError();
    ASSERT_NE(wrapped, nullptr);
    ASSERT_NE(wrapped->as<EngineFailure>(), nullptr);
    EXPECT_EQ(wrapped->as<EngineFailure>()->reason, "index corrupt");
    // Asking for a type other than the stored one gives null, even though the stored struct
    // contains a string.
    EXPECT_EQ(wrapped->as<std::string>(), nullptr);
    EXPECT_EQ(converted.description(), "backupEngineError: The backup index is corrupt.");

    // Copies keep the wrapped value.
    const KvBackupError copy = converted; // NOLINT(performance-unnecessary-copy-initialization)
    // The typed value must be reachable through the copy as well, not just the domain, code and
    // message.
    ASSERT_NE(copy.engineError()->as<EngineFailure>(), nullptr);
    EXPECT_EQ(copy.engineError()->as<EngineFailure>()->reason, "index corrupt");
}
