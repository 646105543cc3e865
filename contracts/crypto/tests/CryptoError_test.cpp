/*
 * Checks the error types of the crypto layer and the log channels they write to. Numeric result
 * codes are turned into enum cases while a LogCapture records the "Crypto Errors" channel, so
 * return value and logged line are compared for the same call. Further tests cover the text and
 * payload of CryptoError, then the name, verbosity and identity of the log channels. The code
 * table is shared by the assertions on return values and on log lines, which match by position.
 */
#include "LogCapture.h"

#include <KorvanaCrypto/CryptoError.h>
#include <KorvanaCrypto/CryptoLog.h>
#include <KorvanaCrypto/KvCryptLibError.h>

#include <KorvanaPlatform/Redaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvana::crypto {
namespace {

using platform::LogLevel;
using testing::LogCapture;

// One row of the code table. The name is expected both from toString and as the logged message
// when no context is given.
struct CodeCase {
    std::int32_t code;
    KvCryptLibError error;
    const char* name;
};

const std::vector<CodeCase>& everyCode()
{
    // Built on the first call and then shared. The row order matters: the test below converts the
    // codes in this order and compares log line n with row n.
    static const std::vector<CodeCase> cases{
        {-1001, KvCryptLibError::mallocFailure, "mallocFailure"},
        {-1002, KvCryptLibError::passedNullParam, "passedNullParam"},
        {-1003, KvCryptLibError::invalidParam, "invalidParam"},
        {-1004, KvCryptLibError::bufferSize, "bufferSize"},
        {-1005, KvCryptLibError::opensslError, "opensslError"},
        {-1006, KvCryptLibError::badEncoding, "badEncoding"},
        {-1007, KvCryptLibError::badKeyFileFormat, "badKeyFileFormat"},
        {-1008, KvCryptLibError::badKeyFileDecrypt, "badKeyFileDecrypt"},
        {-1009, KvCryptLibError::pubkeyNoDecryption, "pubkeyNoDecryption"},
        {-1010, KvCryptLibError::scryptError, "scryptError"},
        {-1011, KvCryptLibError::nameLenExceeded, "nameLenExceeded"},
        {-1012, KvCryptLibError::invalidFileSize, "invalidFileSize"},
        {-1013, KvCryptLibError::dataAlignment, "dataAlignment"},
        {-1014, KvCryptLibError::badDataBlock, "badDataBlock"},
        {-1015, KvCryptLibError::invalidPlainName, "invalidPlainName"},
        {-1016, KvCryptLibError::invalidRandName, "invalidRandName"},
        {-1100, KvCryptLibError::overflowExpected, "overflowExpected"},
    };
    return cases;
}

TEST(KvCryptLibError, EveryCodeGivesItsCaseAndLogsItsName)
{
    // Must exist before the first conversion, because only lines written during its lifetime are
    // collected.
    LogCapture capture("Crypto Errors");
    // Catches two codes that lead to the same case: the 17 rows must leave 17 different values in
    // the set.
    std::unordered_set<KvCryptLibError> distinct;
    for (const auto& [code, error, name] : everyCode()) {
        EXPECT_EQ(makeKvCryptLibError(code), error) << code;
        EXPECT_EQ(toString(error), name);
        distinct.insert(error);
    }
    EXPECT_EQ(distinct.size(), everyCode().size());

    const auto lines = capture.lines();
    // One line for each conversion and none from toString. Asserted, so that indexing the table by
    // line number below stays in range.
    ASSERT_EQ(lines.size(), everyCode().size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        EXPECT_EQ(lines[index].message, everyCode()[index].name);
        EXPECT_EQ(lines[index].level, LogLevel::error);
    }
}

TEST(KvCryptLibError, ContextFollowsTheNameAndTheCallSiteIsKept)
{
    LogCapture capture("Crypto Errors");
    // Holds the line number of the call directly below, hence the + 1. Nothing may be inserted
    // between the two, not even a comment, or the comparison with the logged line fails.
    const auto line = static_cast<std::uint32_t>(__LINE__ + 1);
    EXPECT_EQ(makeKvCryptLibError(-1014, "block 3 of photo.jpg"), KvCryptLibError::badDataBlock);
    EXPECT_EQ(makeKvCryptLibError(-1100, ""), KvCryptLibError::overflowExpected);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "badDataBlock - context: block 3 of photo.jpg");
    EXPECT_EQ(lines[1].message, "overflowExpected - context: "); // an empty context is still a context
    EXPECT_EQ(lines[0].line, line);
    // Searches for the file name only, since the directory in front of it depends on how the build
    // passes the source path.
    EXPECT_NE(lines[0].file.find("CryptoError_test.cpp"), std::string::npos) << lines[0].file;
}

TEST(KvCryptLibError, SuccessAndUnknownCodesGiveNone)
{
    LogCapture capture("Crypto Errors");
    // Neighbours of the known codes: -1000 and -1017 enclose the run from -1001 to -1016, -1099
    // and -1101 enclose -1100, and 1001 is a known code with the wrong sign. The extreme values
    // check that nothing overflows on the way.
    const std::vector<std::int32_t> unknown{-1, -1000, -1017, -1099, -1101, 1001,
                                            std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max()};
    EXPECT_EQ(makeKvCryptLibError(0, "ignored"), std::nullopt);
    for (const auto code : unknown) {
        EXPECT_EQ(makeKvCryptLibError(code, "ignored"), std::nullopt) << code;
    }

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), unknown.size()); // success logs nothing
    for (std::size_t index = 0; index < lines.size(); ++index) {
        // Compares the whole message, so it also proves that the context "ignored" is dropped for
        // unknown codes: -1017 gives just "unexpected result code: -1017".
        EXPECT_EQ(lines[index].message, "unexpected result code: " + std::to_string(unknown[index]));
        EXPECT_EQ(lines[index].level, LogLevel::error);
    }
}

TEST(CryptoError, DescriptionNamesTheCaseAndItsPayload)
{
    struct Case {
        CryptoError error;
        CryptoError::Kind kind;
        const char* description;
    };
    // Paths appear in two forms: fileNotFound and invalidFilePath quote the text as given, while
    // itemExistsAlready and writeFailed print a file URL. An undefinedError shows the what() text
    // of a std::exception; the thrown int 42 has none, so it falls back to "unknown error".
    const std::vector<Case> cases{
        {CryptoError::kvcrypt(KvCryptLibError::scryptError), CryptoError::Kind::kvcrypt, "kvcrypt(scryptError)"},
        {CryptoError::fileNotFound("/tmp/a b"), CryptoError::Kind::fileNotFound, "fileNotFound(\"/tmp/a b\")"},
        {CryptoError::itemExistsAlready("/tmp/dir/"), CryptoError::Kind::itemExistsAlready,
         "itemExistsAlready(file:///tmp/dir/)"},
        {CryptoError::invalidFilePath("rel/x"), CryptoError::Kind::invalidFilePath, "invalidFilePath(\"rel/x\")"},
        {CryptoError::writeFailed("/tmp/out.d"), CryptoError::Kind::writeFailed, "writeFailed(file:///tmp/out.d)"},
        {CryptoError::undefinedError(std::make_exception_ptr(std::runtime_error("disk full"))),
         CryptoError::Kind::undefinedError, "undefinedError(disk full)"},
        {CryptoError::undefinedError(std::make_exception_ptr(42)), CryptoError::Kind::undefinedError,
         "undefinedError(unknown error)"},
        {CryptoError::unwrapping(), CryptoError::Kind::unwrapping, "unwrapping"},
        {CryptoError::conversion(), CryptoError::Kind::conversion, "conversion"},
        {CryptoError::unsupportedOS(), CryptoError::Kind::unsupportedOS, "unsupportedOS"},
    };
    for (const auto& [error, kind, description] : cases) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.description(), description);
    }
}

TEST(CryptoError, WrapsTheLowerErrorUnchanged)
{
    const auto library = CryptoError::kvcrypt(KvCryptLibError::badKeyFileDecrypt);
    ASSERT_NE(library.kvCryptLibError(), nullptr);
    EXPECT_EQ(*library.kvCryptLibError(), KvCryptLibError::badKeyFileDecrypt);
    // An accessor for a payload the error does not hold gives null, so callers must test the
    // result before they dereference it.
    EXPECT_EQ(library.underlyingError(), nullptr);

    const auto original = std::make_exception_ptr(std::out_of_range("offset"));
    const auto wrapped = CryptoError::undefinedError(original);
    // Equal exception pointers refer to the same exception object, so this shows that the original
    // is passed on and not replaced by a new one.
    EXPECT_EQ(wrapped.underlyingError(), original);
    // Rethrowing must still give the concrete type; a handler for std::out_of_range would miss an
    // exception reduced to its base class.
    EXPECT_THROW(std::rethrow_exception(wrapped.underlyingError()), std::out_of_range);
    EXPECT_EQ(wrapped.kvCryptLibError(), nullptr);

    // The temporary error lives until the end of the full expression, so its payload can still be
    // read here.
    EXPECT_EQ(*CryptoError::writeFailed("/a/b.d").url(), "/a/b.d");
    EXPECT_EQ(*CryptoError::fileNotFound("/a").pathText(), "/a");
}

TEST(CryptoLog, ChannelsHaveTheirNamesAndVerbositiesAndAreMadeOnce)
{
    using Crypto = Log::Channel::Crypto;
    struct Case {
        // A pointer to the accessor rather than to the channel, so that the loop can call it
        // repeatedly and compare the addresses it returns.
        platform::LogChannel& (*channel)();
        const char* name;
        std::uint8_t verbosity;
    };
    const std::vector<Case> cases{
        {&Crypto::errors, "Crypto Errors", 4},
        {&Crypto::status, "Crypto Status", 4},
        {&Crypto::keys, "Crypto Keys", 4},
        {&Crypto::manager, "Crypto Manager", 3},
        {&Crypto::fileOperations, "Crypto File Operations", 3},
        {&Crypto::listing, "Crypto Listing", 3},
        {&Crypto::decryptor, "Crypto Decryptor", 3},
        {&Crypto::encryptor, "Crypto Encryptor", 3},
        {&Crypto::fileManager, "Crypto File Manager", 4},
        {&Crypto::directoryItems, "Crypto Directory Item", 4},
    };
    for (const auto& [channel, name, verbosity] : cases) {
        EXPECT_EQ(channel().name(), name);
        EXPECT_EQ(channel().verbosity(), verbosity) << name;
        EXPECT_EQ(&channel(), &channel()) << name;
        // Looks the channel up by name with a different verbosity, 1. The same object must come
        // back, so the name alone identifies a channel.
        EXPECT_EQ(&channel(), platform::Logger::channel(name, 1).get()) << name;
    }
}

} // namespace
} // namespace korvana::crypto
