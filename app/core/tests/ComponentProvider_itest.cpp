// The business layer's component provider as the program builds it (the
// facade holder's builder, no container folder given): the file manager's
// roots in the user's XDG folders, the caching helper over the program's
// cache on the business queue, and one cacheable-item converter that every
// cache user gets.

#include "support/ScopedVariable.h"
#include "support/ShellFacadeFixture.h"

#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaCaching/EmptyCachingManager.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvana::app {
namespace {

class ComponentProviderAsBuilt : public testing::ShellFacadeFixture {};

TEST_F(ComponentProviderAsBuilt, FoldersCacheHelperAndOneConverterAreWired)
{
    // Both names are new folders below the fixture's own, so the path checks and the checks for
    // existing directories concern only what this build makes.
    const auto data = folder / "xdg-data";
    const auto caches = folder / "xdg-cache";
    common::Result<std::shared_ptr<business::BusinessFacade>, std::string> built;
    {
        // The variables are held for this block alone, so the builder has to be called inside it.
        // The result is declared outside because all later checks work on the facade it holds.
        const platform::testing::ScopedVariable dataHome("XDG_DATA_HOME", data.string());
        const platform::testing::ScopedVariable cacheHome("XDG_CACHE_HOME", caches.string());
        auto programInputs = inputs;
        // Clearing the container folder in a copy makes the builder choose the XDG folders, while
        // the fixture's own inputs stay as they were; the upload folder's expected path still
        // reads its group identifier from them.
        programInputs.containerDirectory = std::nullopt;
        built = makeBusinessFacade(programInputs);
    }
    ASSERT_TRUE(built) << built.error();
    // The component provider is reached through the concrete facade class, so the cast has to
    // succeed before anything below can run.
    const auto programFacade = std::dynamic_pointer_cast<business::KorvanaFacade>(*built);
    ASSERT_TRUE(programFacade);
    const auto& components = programFacade->components();

    const auto& files = components->fileManager();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->cachePermanentBaseDirectory(), data / "org.korvana.test");
    EXPECT_EQ(files->cacheLossybaseDirectory(), caches / "org.korvana.test");
    // The shared folder does not lie under the application's own "org.korvana.test" folder but
    // under "korvana" and the group identifier, still within the data home.
    EXPECT_EQ(files->sharedUploadStatusDirectory(),
              data / "korvana" / inputs.appGroupIdentifier / "bfwSharedUploadStatus");
    // These folders must already exist when the facade is handed out; a correct path alone is not
    // enough.
    for (const auto& made : {files->offlineFileCacheDirectory(), files->syncDatabaseDirectory(),
                             files->temporaryFileDownloadDirectory(), files->sharedDownloadStatusDirectory()}) {
        EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
    }
    struct stat info {};
    ASSERT_EQ(::stat(files->cachePermanentBaseDirectory().c_str(), &info), 0);
    // The mask drops the file type bits that stat reports along with the permissions: a directory
    // with mode 040700 gives 0700, which lets the owner in and nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    const auto& helper = components->cachingHelper();
    ASSERT_TRUE(helper);
    EXPECT_TRUE(std::dynamic_pointer_cast<caching::EmptyCachingManager>(helper->cachingManager()))
        << "the program's cache is the empty one";
    EXPECT_FALSE(helper->storesItems()) << "it keeps no item records, so listings make none";
    EXPECT_EQ(helper->completionQueue(), business::KorvanaDispatchQueue::businessProcessingQueue());

    // One converter, also after the API facade changes; the application
    // hides the companion files of encryption.
    const auto converter = components->cacheableItemConverter();
    ASSERT_TRUE(converter);
    EXPECT_FALSE(converter->areHiddenCryptoFilesCacheable);
    // The member is itself a function. The first check is that one is set, and it has to stop the
    // test on failure because the next line calls it; the second looks at what the call returns.
    ASSERT_TRUE(converter->userKeyPair);
    EXPECT_FALSE(converter->userKeyPair()) << "nobody is signed in";
    const auto services = components->itemServices();
    EXPECT_EQ(services->cacheableItemConverter, converter);
    EXPECT_TRUE(services->cache && services->directoryCache) << "the cache users are made over the helper";
    EXPECT_EQ(services->temporaryDirectory, files->temporaryFileDownloadDirectory());
    // Handing back the same API facade is enough to have the services made anew. The converter has
    // to outlive that exchange, otherwise cache users made before and after it would work with
    // different ones.
    components->setAPIFacade(components->apiFacade());
    EXPECT_NE(components->itemServices(), services);
    EXPECT_EQ(components->itemServices()->cacheableItemConverter, converter);
}

} // namespace
} // namespace korvana::app
