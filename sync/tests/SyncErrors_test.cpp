/*
 * Checks how sync errors are translated on their way outward: API and file system errors become
 * SyncResolverError values, some of those become SyncError values, and a SyncErrorContainer pairs
 * a SyncError kind with a root-relative path and a category. The conversion tests are tables of
 * input and expected result walked by one loop, so a changed mapping shows up as a failing row.
 * The tests share no state and can run in any order.
 */
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncErrorContainer.h>
#include <KorvanaSync/core/SyncResolverError.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <unordered_set>
#include <vector>

namespace korvana::sync {
namespace {

using ResolverErrorKind = SyncResolverError::Kind;
using APIKind = SyncAPIError::Kind;

TEST(SyncResolverErrorTest, WrapsRemoteCallErrors)
{
    // The first five rows expect a resolver description of their own, the other five the generic
    // apiError(...) wrapper around the API error's text. The "dropped" detail of the unknown error
    // disappears, while "needs x" survives. In the deserialization row the braces {{"id", 1}}
    // build a JSON object, hence {"id":1} in the expected text.
    const std::vector<std::pair<SyncAPIError, std::string>> cases{
        {SyncAPIError::unknown("dropped"), "unknown"},
        {SyncAPIError::unfulfilledRequirement("needs x"), "unfulfilledRequirement(needs x)"},
        {APIKind::offline, "offline"},
        {APIKind::canceled, "canceled"},
        {APIKind::notFound, "notFoundOnAPI"},
        {APIKind::forbidden, "apiError(forbidden)"},
        {APIKind::timeout, "apiError(timeout)"},
        {SyncAPIError::unprocessableEntity("bad"), "apiError(unprocessableEntity(bad))"},
        {SyncAPIError::deserialization({{"id", 1}}, "no name"), "apiError(deserialization({\"id\":1}, no name))"},
        {APIKind::insufficientStorage, "apiError(insufficientStorage)"},
    };
    for (const auto& [apiError, description] : cases) {
        EXPECT_EQ(SyncResolverError::from(apiError).description(), description);
    }
}

TEST(SyncResolverErrorTest, WrapsFileSystemErrorsByErrno)
{
    const std::filesystem::path path("/sync/a.txt");
    // Two errno values may share a kind: EACCES and EROFS both mean that the local item cannot be
    // written. EEXIST and EXDEV stand for codes without a mapping of their own, which must fall
    // back to unknown.
    const std::vector<std::pair<int, ResolverErrorKind>> cases{
        {EACCES, ResolverErrorKind::localItemIsReadOnly}, {EROFS, ResolverErrorKind::localItemIsReadOnly},
        {ENOSPC, ResolverErrorKind::insufficientLocalStorage}, {ENOENT, ResolverErrorKind::notFoundOnFileSystem},
        {EEXIST, ResolverErrorKind::unknown}, {EXDEV, ResolverErrorKind::unknown},
    };
    for (const auto& [errorNumber, kind] : cases) {
        const auto error = SyncResolverError::from(FileSystemError::fromErrno(errorNumber, path));
        EXPECT_EQ(error.kind(), kind) << errorNumber;
        // The mapped kinds have to carry the path they were built from. For unknown the table
        // makes no promise about url(), so it is not checked.
        if (kind != ResolverErrorKind::unknown) {
            EXPECT_EQ(error.url(), path);
        }
    }
}

TEST(SyncResolverErrorTest, SameErrorComparesCasesNotValues)
{
    struct Case {
        SyncResolverError lhs;
        SyncResolverError rhs;
        bool same;
    };
    // Comparison goes by case at both levels, never by payload. Two unprocessableEntity errors
    // with "a" and "b" are the same, as are subscription results 404 and 500, but conflict and
    // timeout differ although both sit inside apiError. An apiError holding unknown is also not
    // the same as the resolver's own unknown.
    const std::vector<Case> cases{
        {SyncResolverError::apiError(SyncAPIError::unprocessableEntity("a")),
         SyncResolverError::apiError(SyncAPIError::unprocessableEntity("b")), true},
        {SyncResolverError::apiError(APIKind::conflict), SyncResolverError::apiError(APIKind::timeout), false},
        {SyncResolverError::canceled(), SyncResolverError::canceled(), true},
        {SyncResolverError::offline(), SyncResolverError::canceled(), false},
        {SyncResolverError::notFoundOnFileSystem("/a"), SyncResolverError::notFoundOnFileSystem("/b"), true},
        {SyncResolverError::apiError(APIKind::unknown), SyncResolverError::unknown(), false},
        {SyncResolverError::badHash(HashError::wrongHashLevel("1")),
         SyncResolverError::badHash(HashError::wrongHashLevel("2")), true},
        {SyncResolverError::localChanges(LocalChangesListenerError::itemOutsideOfRootDirectory("/a", "/r")),
         SyncResolverError::localChanges(LocalChangesListenerError::unexpectedSituation("x")), false},
        {SyncResolverError::remoteChanges(RemoteChangesListenerError::subscriptionResult(404)),
         SyncResolverError::remoteChanges(RemoteChangesListenerError::subscriptionResult(500)), true},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.lhs.isSameError(testCase.rhs), testCase.same)
            << testCase.lhs.description() << " vs " << testCase.rhs.description();
    }
}

TEST(SyncErrorTest, ConvertsOnlyUserFacingResolverErrors)
{
    const std::filesystem::path root("/home/u/Korvana");
    const std::filesystem::path item = root / "a.txt";
    using SK = SyncError::Kind;
    struct Case {
        SyncResolverError error;
        // Holds std::nullopt where the resolver error must not be turned into a SyncError at all.
        std::optional<SyncError> expected;
    };
    // A missing item matters here when it is the root itself, so the same kind gives
    // rootDirectoryNotFound for root and nothing for root/a.txt or for no path. The second row
    // adds a trailing slash: std::filesystem::path compares "/home/u/Korvana/" and
    // "/home/u/Korvana" as different, so the conversion has to allow for it. The path is kept for
    // insufficientLocalStorage and tooManyRepeatedUploads, but dropped for the read-only kind
    // given an item.
    const std::vector<Case> cases{
        {SyncResolverError::notFoundOnFileSystem(root), SyncError(SK::rootDirectoryNotFound)},
        {SyncResolverError::notFoundOnFileSystem(std::filesystem::path(root.string() + "/")),
         SyncError(SK::rootDirectoryNotFound)},
        {SyncResolverError::notFoundOnFileSystem(item), std::nullopt},
        {SyncResolverError::notFoundOnFileSystem(), std::nullopt},
        {SyncResolverError::insufficientLocalStorage(), SyncError(SK::insufficientLocalStorage)},
        {SyncResolverError::insufficientLocalStorage(item), SyncError(SK::insufficientLocalStorage, item)},
        {SyncResolverError::remoteItemIsReadOnly(item), SyncError(SK::itemIsReadonlyOnRemote)},
        {SyncResolverError::localItemIsReadOnly(), SyncError(SK::itemIsReadonlyOnLocalFS)},
        {SyncResolverError::tooManyRepeatedUploads(item), SyncError(SK::tooManyRepeatedUploads, item)},
        {SyncResolverError::apiError(APIKind::insufficientStorage), SyncError(SK::insufficientRemoteStorage)},
        {SyncResolverError::apiError(APIKind::forbidden), std::nullopt},
        {SyncResolverError::offline(), std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(SyncError::from(testCase.error, root), testCase.expected) << testCase.error.description();
    }
    EXPECT_TRUE(SyncError(SK::rootDirectoryNotFound).shouldInterruptSync());
    EXPECT_TRUE(SyncError(SK::setupFailure).shouldInterruptSync());
    EXPECT_FALSE(SyncError(SK::insufficientLocalStorage).shouldInterruptSync());
    // The path takes part in equality, which is what lets the table above tell a kept path from a
    // dropped one.
    EXPECT_NE(SyncError(SK::tooManyRepeatedUploads, "/a"), SyncError(SK::tooManyRepeatedUploads, "/b"));
}

TEST(SyncErrorTest, ContainersIgnoreTheDateAndGetALeadingSlash)
{
    const SyncErrorContainer first(SyncError::Kind::itemIsReadonlyOnRemote, "a/b", "42", SyncErrorCategory::upload);
    const SyncErrorContainer second(SyncError::Kind::itemIsReadonlyOnRemote, "/a/b", "42", SyncErrorCategory::upload);
    EXPECT_EQ(first.rootRelativePath(), "/a/b");
    EXPECT_EQ(first, second);
    // Equal containers must also hash equally. If the hash used something that equality ignores,
    // the set could keep both and its size would be 2.
    const std::unordered_set<SyncErrorContainer> set{first, second};
    EXPECT_EQ(set.size(), 1U);
    // The category belongs to the identity: the same kind, path and identifier under loop is a
    // different error from the one under upload.
    EXPECT_NE(first, SyncErrorContainer(SyncError::Kind::itemIsReadonlyOnRemote, "/a/b", "42", SyncErrorCategory::loop));

    // An empty path becomes "/", and "/" gets no second slash. A path that is absent stays absent,
    // so "no path" and "the root" remain distinguishable.
    EXPECT_EQ(SyncErrorContainer(SyncError::Kind::setupFailure, "", std::nullopt, SyncErrorCategory::loop)
                  .rootRelativePath(),
              "/");
    EXPECT_EQ(SyncErrorContainer(SyncError::Kind::setupFailure, "/", std::nullopt, SyncErrorCategory::loop)
                  .rootRelativePath(),
              "/");
    EXPECT_EQ(SyncErrorContainer(SyncError::Kind::setupFailure, std::nullopt, std::nullopt, SyncErrorCategory::loop)
                  .rootRelativePath(),
              std::nullopt);
}

} // namespace
} // namespace korvana::sync
