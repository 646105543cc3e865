// The choice between a block-wise and a whole-file download: by the remote
// size around one level-2 block (sparse local files), by the stored size of
// an existing local copy, the fallback when no local file can be set up, and
// the free-space refusal of whole-file downloads.

#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/transfers/DownloadTaskFactory.h>
#include <KorvanaSync/transfers/PartialDownloadTask.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Error = DownloadTaskFactory::DownloadTaskError;

constexpr std::int64_t kLevel2Block = 268'435'456;

/// Stands for the whole-file task: only its kind matters here.
class WholeFileTask final : public DownloadTask {
public:
    explicit WholeFileTask(std::shared_ptr<DownloadQueueItem> item) : item_(std::move(item)) {}
    bool didStart() const override { return false; }
    ItemIdentifier remoteIdentifier() const override { return item_->remoteIdentifier(); }
    URL localURL() const override { return item_->localURL(); }
    void perform() override {}
    void cancel() override {}

private:
    std::shared_ptr<DownloadQueueItem> item_;
};

/// Ends nothing: the tasks built here are never performed.
class IgnoringTaskDelegate final : public DownloadTaskDelegate {
public:
    void downloadTaskFinished(std::shared_ptr<DownloadTask>, std::shared_ptr<DownloadQueueItem>, TaskResult) override {}
};

/// Makes the local container of a request from the file at its URL, which
/// it creates sparse with the remote size when it is missing.
class SparseFileMaker final : public DownloadTaskFactoryDelegate {
public:
    explicit SparseFileMaker(RemoteOpsWorld& world) : world_(world) {}
    common::Result<void, SyncResolverError> createLocalFileContainer(DownloadQueueItem& item) override
    {
        ++calls;
        if (fail) {
            return std::unexpected(SyncResolverError::unexpectedSituation("no local file"));
        }
        if (!fs::exists(item.localURL())) {
            const int fd = ::open(item.localURL().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::ftruncate(fd, item.apiItem()->size().value_or(0)), 0);
            ::close(fd);
        }
        auto container = LocalFileContainer::make(item.localURL(), {item.remoteIdentifier(), std::nullopt},
                                                  world_.root, *world_.persistence, false);
        if (!container) {
            return std::unexpected(container.error());
        }
        item.setLocalFileContainer(*container);
        return {};
    }
    int calls = 0;
    bool fail = false;

private:
    RemoteOpsWorld& world_;
};

class DownloadTaskFactoryTest : public ::testing::Test {
protected:
    std::shared_ptr<DownloadTaskFactory> factory(std::weak_ptr<SyncTaskDelegate> status)
    {
        DownloadTaskFactory::Dependencies dependencies;
        dependencies.rootDirectoryURL = world.root;
        dependencies.persistenceManager = world.persistence;
        dependencies.syncTaskDelegate = std::move(status);
        dependencies.makeFullTask = [](std::shared_ptr<DownloadQueueItem> item, auto, auto) {
            return std::make_shared<WholeFileTask>(std::move(item));
        };
        auto made = std::make_shared<DownloadTaskFactory>(std::move(dependencies));
        made->setDelegate(maker);
        made->setDownloadTaskDelegate(taskDelegate);
        return made;
    }

    /// A request for a remote file of `size` bytes to "name" below the root,
    /// carrying the local container of an existing copy of `localSize` bytes
    /// when there is one.
    std::shared_ptr<DownloadQueueItem> request(const std::string& name, std::optional<std::int64_t> size,
                                               std::optional<std::int64_t> localSize = std::nullopt)
    {
        auto apiItem = std::make_shared<APIItemWithHash>("r-" + name, "r-root", name, ItemType::file, name, size,
                                                         common::Date{}, "nh", "ch", "mh", std::nullopt, true, true,
                                                         false);
        const fs::path url = world.root / name;
        std::shared_ptr<LocalFileContainer> container;
        if (localSize) {
            writeFile(url, std::string(static_cast<std::size_t>(*localSize), 'x'));
            container = *LocalFileContainer::make(url, {ItemIdentifier("r-" + name), std::nullopt}, world.root,
                                                  *world.persistence, false);
        }
        return std::make_shared<DownloadQueueItem>(apiItem, ItemIdentifier("r-" + name), url, container, nullptr);
    }

    static bool isBlockWise(const std::shared_ptr<DownloadTask>& task)
    {
        return std::dynamic_pointer_cast<PartialDownloadTask>(task) != nullptr;
    }

    RemoteOpsWorld world{std::make_shared<FakeEngineCommunicator>()};
    std::shared_ptr<SparseFileMaker> maker = std::make_shared<SparseFileMaker>(world);
    std::shared_ptr<IgnoringTaskDelegate> taskDelegate = std::make_shared<IgnoringTaskDelegate>();
};

TEST_F(DownloadTaskFactoryTest, RemoteSizeAroundOneLevelTwoBlock)
{
    // Without free space: a block-wise download needs none, a whole one fails.
    world.task->enoughSpace = false;
    const struct {
        std::int64_t size;
        bool blockWise;
    } rows[] = {{kLevel2Block - 1, false}, {kLevel2Block, false}, {kLevel2Block + 1, true}};
    auto made = factory(world.task);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        auto item = request("f" + std::to_string(row.size), row.size);
        auto task = made->downloadTask(item);
        if (row.blockWise) {
            ASSERT_TRUE(task.has_value());
            EXPECT_TRUE(isBlockWise(*task));
            EXPECT_EQ(fs::file_size(item->localURL()), static_cast<std::uintmax_t>(row.size));
            ASSERT_NE(item->localFileContainer(), nullptr);
        } else {
            ASSERT_FALSE(task.has_value());
            EXPECT_EQ(task.error(), Error::insufficientLocalStorage);
            EXPECT_FALSE(fs::exists(item->localURL()));
        }
    }
    world.task->enoughSpace = true;
    auto whole = made->downloadTask(request("whole", kLevel2Block));
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(isBlockWise(*whole));
}

TEST_F(DownloadTaskFactoryTest, ExistingLocalCopyBySize)
{
    auto made = factory(world.task);
    const struct {
        std::optional<std::int64_t> localSize;
        bool blockWise;
    } rows[] = {{std::nullopt, false}, {0, false}, {1, true}, {5000, true}};
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(index);
        auto task = made->downloadTask(request("small" + std::to_string(index++), 100, row.localSize));
        ASSERT_TRUE(task.has_value());
        EXPECT_EQ(isBlockWise(*task), row.blockWise);
    }
    // A stored container whose file is gone is fetched whole.
    auto item = request("gone", 100, 10);
    fs::remove(item->localURL());
    auto task = made->downloadTask(item);
    ASSERT_TRUE(task.has_value());
    EXPECT_FALSE(isBlockWise(*task));
}

TEST_F(DownloadTaskFactoryTest, FallbackAndMissingCollaborators)
{
    // No local file can be set up for a large file: whole, under the space rule.
    maker->fail = true;
    world.task->enoughSpace = false;
    auto made = factory(world.task);
    auto task = made->downloadTask(request("large", kLevel2Block + 1));
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error(), Error::insufficientLocalStorage);
    EXPECT_EQ(maker->calls, 1);
    world.task->enoughSpace = true;
    task = made->downloadTask(request("large2", kLevel2Block + 1));
    ASSERT_TRUE(task.has_value());
    EXPECT_FALSE(isBlockWise(*task));

    // The task status gone: no whole-file download.
    auto orphan = factory(std::weak_ptr<SyncTaskDelegate>{});
    EXPECT_EQ(orphan->downloadTask(request("orphan", 10)).error(), Error::syncTaskDelegateIsNil);

    // The delegates gone, in that order.
    taskDelegate.reset();
    EXPECT_EQ(made->downloadTask(request("a", 10)).error(), Error::downloadTaskDelegateIsNil);
    auto other = std::make_shared<IgnoringTaskDelegate>();
    made->setDownloadTaskDelegate(other);
    maker.reset();
    EXPECT_EQ(made->downloadTask(request("b", 10)).error(), Error::downloadTaskFactoryDelegateIsNil);
}

} // namespace
} // namespace korvana::sync
