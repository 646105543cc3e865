// The size check of a changed folder selection over real local folders: a
// small tree of nodes, the remote sizes the browser knows, a scratch sync
// folder and a volume whose free space the test sets.

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/LocalDirectorySize.h>
#include <KorvanaAppCore/SelectiveSyncSizeCheck.h>

#include <KorvanaPlatform/FreeSpace.h>

#include "LogTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>

#include <sys/stat.h>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

/// A node of the selective-sync tree; none of children when it has none.
class TreeNode final : public SelectiveSyncSizeCalculatorNode {
public:
    // `state` takes 1, 0 or -1 in these tests: on, deselected, or mixed with choices further down.
    // An empty `path` makes a node that has no place in the tree to look up.
    TreeNode(std::optional<std::string> path, std::int16_t state)
        : path_(std::move(path))
        , state_(state)
    {
    }
    ~TreeNode() override;

    std::optional<std::string> cachedRelativePath() const override { return path_; }
    std::int16_t syncState() const override { return state_; }
    // A childless node answers `nullopt` rather than an empty vector, so the calculator meets
    // leaves in that form. The pointers handed out are borrowed.
    std::optional<std::vector<const SelectiveSyncSizeCalculatorNode*>> visibleChildren() const override
    {
        if (children_.empty()) {
            return std::nullopt;
        }
        return std::vector<const SelectiveSyncSizeCalculatorNode*>(children_.begin(), children_.end());
    }

    // Keeps a bare pointer and takes no ownership, so the child has to live as long as its parent
    // is walked. The fixture's `nodes` list sees to that.
    void add(const TreeNode* child) { children_.push_back(child); }

private:
    std::optional<std::string> path_;
    std::int16_t state_;
    std::vector<const TreeNode*> children_;
};

TreeNode::~TreeNode() = default;

// Adds up allocated disk blocks for the folder itself and the entries below it, not file lengths.
// Expected figures built on it match the calculator as long as both count the same way, folders
// included.
std::int64_t treeBlockBytes(const fs::path& folder)
{
    std::int64_t total = 0;
    // `ASSERT_EQ` returns from its function without a value, so it has to sit in a void lambda and
    // not in the outer function. A failed `lstat` marks the test as failed, leaves that entry out
    // of `total` and lets the walk go on.
    const auto add = [&total](const fs::path& path) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        // `st_blocks` is counted in units of 512 bytes whatever the file system's own block size
        // is. With `lstat` a link counts as itself, not as its target.
        total += static_cast<std::int64_t>(status.st_blocks) * 512;
    };
    add(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        add(entry.path());
    }
    return total;
}

void fillFile(const fs::path& path, std::size_t bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a test measures them. The parent folder must exist already: a failed open raises nothing
    // here.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

class SelectiveSyncSizeCheckTest : public ::testing::Test {
protected:
    platform::testing::TemporaryFolder scratch;
    // Members are initialised in the order they are declared, so `scratch` has to come before
    // `syncRoot`, and `syncRoot` before `sync`.
    const fs::path syncRoot = scratch.path();
    const fs::path sync = syncRoot / "ORVEX Korvana";
    std::shared_ptr<platform::ManualFreeSpace> freeSpace = std::make_shared<platform::ManualFreeSpace>(0);
    std::list<TreeNode> nodes; // stable addresses
    SelectiveSyncSizeCalculator calculator;

    void SetUp() override
    {
        // The information lines are looked at: the channel as it is made,
        // whatever verbosity an earlier test left it with.
        AppLog::channel(AppLogChannel::selectiveSyncBrowser)
            .setVerbosity(AppLog::creationVerbosity(AppLogChannel::selectiveSyncBrowser));
        fs::create_directories(sync);
        calculator = SelectiveSyncSizeCalculator::make({}, syncRoot);
        // The fixture and the calculator share one object, so a later `setCapacity` or
        // `setFailing` in a test takes effect without another assignment. The starting capacity is
        // 0.
        calculator.freeSpace = freeSpace;
    }

    /// A node at `path` below `parent` (none: the root), with its remote
    /// size when it is given.
    TreeNode& node(TreeNode* parent, const std::optional<std::string>& path, std::int16_t state,
                   std::optional<std::int64_t> remoteSize = std::nullopt)
    {
        TreeNode& made = nodes.emplace_back(path, state);
        if (parent != nullptr) {
            parent->add(&made);
        }
        // Without a size no remote entry is made, which stands for a folder the browser knows
        // nothing about and counts as 0. A node without a path cannot have an entry, as the path
        // is the key.
        if (path && remoteSize) {
            calculator.remoteItems[RemotePath::fromPath(*path)] = std::make_shared<FixedSizeRemoteItem>(*remoteSize);
        }
        return made;
    }
};

// The awaited sum is 1000 + 300 + 20 + 8300 + 12 = 9632. The sizes of "/present" (50000),
// "/present/there" (7000) and "/users" (888888) stay out, the first two because they have local
// content and the last because it is skipped.
TEST_F(SelectiveSyncSizeCheckTest, NeededSizeCountsWhatIsNotLocalYetAndCollectsDeselectedFolders)
{
    TreeNode& root = node(nullptr, "/", -1, 999999);
    node(&root, "/new", 1, 1000);                      // nothing local: all of it
    TreeNode& present = node(&root, "/present", 1, 50000); // local with content: its children only
    node(&present, "/present/missing", 1, 300);
    node(&present, "/present/there", 1, 7000);
    node(&root, "/hidden-only", 1, 20);                // only hidden entries locally: counts as empty
    // Nothing of "/mixed" is local, so its own size stands for the whole subtree: 10000 - 1500 -
    // 200 = 8300. The sizes of "/mixed/inner" and "/mixed/inner/on" are neither added nor taken
    // off, since the 10000 covers them.
    TreeNode& mixed = node(&root, "/mixed", -1, 10000);  // nothing local: less its deselected parts
    node(&mixed, "/mixed/off", 0, 1500);
    TreeNode& inner = node(&mixed, "/mixed/inner", -1, 3000);
    node(&inner, "/mixed/inner/off", 0, 200);
    node(&inner, "/mixed/inner/on", 1, 2800);
    node(&mixed, "/mixed/unknown", 0);                 // no remote entry: nothing
    node(&root, "/dropped", 0, 4000);                  // deselected and local: to be measured
    node(&root, "/dropped-elsewhere", 0, 4000);        // deselected, nothing local
    node(&root, "/no-entry", 1);                       // unknown remotely: 0
    // The explicit length of 9 keeps the zero byte and what follows it; built from the bare
    // literal, the string would end at "/bad".
    node(&root, std::string("/bad\0name", 9), 1, 777); // no local path: its children (none)
    node(&root, std::nullopt, 1);
    TreeNode& users = node(&root, "/users", 1, 888888); // skipped: its children only
    node(&users, "/users/anna", 1, 12);

    fs::create_directories(sync / "present" / "there");
    fillFile(sync / "present" / "there" / "file.txt", 10);
    fs::create_directories(sync / "hidden-only");
    fillFile(sync / "hidden-only" / ".directory", 10);
    fs::create_directories(sync / "dropped");

    // Filled by the call as a second result: deselected folders that exist locally.
    // "/dropped-elsewhere" has no folder on disk and so does not appear.
    std::vector<fs::path> deselected;
    const auto skip = selectiveSyncPathsToSkip("/");
    EXPECT_EQ(skip, (std::vector<std::string>{"/", "/users"}));
    EXPECT_EQ(calculator.calculateSizeNeeded(root, skip, deselected), 1000 + 300 + 20 + (10000 - 1500 - 200) + 12);
    EXPECT_EQ(deselected, (std::vector<fs::path>{sync / "dropped"}));
    // Works on remote sizes alone: 1500 + 200, with "/mixed/unknown" adding 0.
    EXPECT_EQ(calculator.deselectedSize(mixed), 1700);
}

TEST_F(SelectiveSyncSizeCheckTest, TheReserveDecidesAtItsBoundaryAndTheFiguresAreLogged)
{
    TreeNode& root = node(nullptr, "/", -1, 0);
    node(&root, "/new", 1, 1024);
    TreeNode& dropped = node(&root, "/dropped", 0, 1);
    (void)dropped;
    fs::create_directories(sync / "dropped");
    fillFile(sync / "dropped" / "data.bin", 200000);
    const std::int64_t freed = treeBlockBytes(sync / "dropped");
    // Makes `net` negative, so the cases below cover a selection that frees more than it needs.
    ASSERT_GT(freed, 1024);
    const std::int64_t net = 1024 - freed;

    struct Case {
        std::int64_t capacity;
        bool enough;
    };
    // The first two cases differ by a single byte, which pins the comparison as inclusive: space
    // that exactly meets the need plus the reserve is enough.
    const Case cases[] = {
        {SelectiveSyncSizeCalculator::defaultMinimumFreeDiskSpace + net, true},
        {SelectiveSyncSizeCalculator::defaultMinimumFreeDiskSpace + net - 1, false},
        {0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        freeSpace->setCapacity(c.capacity);
        // Made anew in each round, so the count of two lines covers one call and does not grow
        // from case to case.
        platform::testing::LogCapture log("SelectiveSyncBrowser");
        // The result is an optional, and an empty one does not equal `false`. The failing cases
        // therefore demand a definite no, not an undetermined answer.
        EXPECT_EQ(calculator.hasEnoughFreeDiskSpace(root, selectiveSyncPathsToSkip("/")), c.enough);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].message, selectiveSyncSizeSummary(1024, freed));
        // The available figure is already reduced by the reserve and may be negative. If 204800
        // bytes were freed, `net` would be -203776; a capacity of 0 logs -500000000 available,
        // which is less, so the answer is no.
        EXPECT_EQ(records[1].message, std::to_string(net) + " needed for selective sync - " +
                                          std::to_string(c.capacity - 500000000) + " available on volume");
    }
    EXPECT_EQ(selectiveSyncSizeSummary(1024, 0), "1024 needed for selected directories - 0 freed up for deselected directories");
    EXPECT_EQ(selectiveSyncSizeSummary(-5, 7), "-5 needed for selected directories - 7 freed up for deselected directories");
}

TEST_F(SelectiveSyncSizeCheckTest, FailuresMakeTheAnswerPermissiveAndAreLogged)
{
    TreeNode& root = node(nullptr, "/", -1, 0);
    node(&root, "/new", 1, 600000);
    node(&root, "/gone", 0, 1);
    node(&root, "/kept", 0, 1);
    fs::create_directories(sync / "gone");
    fs::create_directories(sync / "kept");
    fillFile(sync / "kept" / "data.bin", 2000000);
    // Measured before the check runs, and for "/kept" alone, as "/gone" will add nothing.
    const std::int64_t kept = treeBlockBytes(sync / "kept");

    // A deselected folder vanishes between the walk and the measurement: the
    // other one is still credited.
    class VanishingFirst final : public LocalDirectorySizeCalculator {
    public:
        explicit VanishingFirst(fs::path syncFolder)
            : real_(std::move(syncFolder))
        {
        }
        // Deletes the first folder and then passes on the unchanged list, so the real calculator
        // meets a path that is missing. This relies on "/gone" being added to the root before
        // "/kept", and on a list that is not empty, because `front()` needs an element.
        std::int64_t sizeOfDirectories(const std::vector<fs::path>& atPaths) const override
        {
            fs::remove_all(atPaths.front());
            return real_.sizeOfDirectories(atPaths);
        }

    private:
        KvLocalDirectorySizeCalculator real_;
    };
    calculator.localDirectorySizeCalculator = std::make_shared<VanishingFirst>(sync);
    // Exactly enough, provided `kept` is credited in full. Were it 2004096 bytes, the capacity
    // would be 498595904, leaving -1404096 available against the same -1404096 needed. If the
    // missing folder spoiled the whole measurement, 600000 would be needed and the answer would
    // turn to no.
    freeSpace->setCapacity(500000000 + 600000 - kept);
    {
        platform::testing::LogCapture log("SelectiveSyncBrowser");
        EXPECT_EQ(calculator.hasEnoughFreeDiskSpace(root, {"/"}), true);
        const auto records = log.records();
        // One warning for the vanished folder, then the two usual lines.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].level, platform::LogLevel::warning);
        EXPECT_NE(records[0].message.find((sync / "gone").string()), std::string::npos);
        EXPECT_EQ(records[1].message, selectiveSyncSizeSummary(600000, kept));
    }

    // The volume's free space cannot be read: undetermined.
    calculator.localDirectorySizeCalculator = std::make_shared<KvLocalDirectorySizeCalculator>(sync);
    freeSpace->setFailing();
    platform::testing::LogCapture log("SelectiveSyncBrowser");
    EXPECT_EQ(calculator.hasEnoughFreeDiskSpace(root, {"/"}), std::nullopt);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, platform::LogLevel::warning);
    EXPECT_NE(records[1].message.find(syncRoot.string()), std::string::npos);
}

TEST_F(SelectiveSyncSizeCheckTest, NodePathsAreUsedAsTheyStandAndStayInTheSyncFolder)
{
    struct Case {
        std::string nodePath;
        std::optional<fs::path> expected;
    };
    // A leading "root" is dropped when no slash stands before it, while "/root/a" names a real
    // folder called "root". One trailing slash is accepted, but empty inner parts, "." and ".."
    // are refused. Percent signs are ordinary characters, so "%2E%2E" is a plain name and does not
    // climb.
    const Case cases[] = {
        {"/", sync},
        {"/a/b", sync / "a" / "b"},
        {"/a/", sync / "a"},
        {"root/a", sync / "a"},
        {"root", sync},
        {"/root/a", sync / "root" / "a"},
        {"/50%25", sync / "50%25"},
        {"/a b/%2E%2E", sync / "a b" / "%2E%2E"},
        {"/a/../b", std::nullopt},
        {"/..", std::nullopt},
        {"/./a", std::nullopt},
        {"/a//b", std::nullopt},
        {"//", std::nullopt},
        {"/a//", std::nullopt},
        {"root/", sync},
        {std::string("/a\0b", 4), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodePath);
        EXPECT_EQ(calculator.localPath(c.nodePath), c.expected);
    }
    calculator.syncRootURL.clear();
    EXPECT_EQ(calculator.localPath("/a"), std::nullopt) << "no sync root";
}

TEST_F(SelectiveSyncSizeCheckTest, AFolderNamed50Percent25IsTheOneMeasured)
{
    // "50%25" is the folder's real name; decoding it once more would name "50%".
    TreeNode& root = node(nullptr, "/", -1, 0);
    node(&root, "/50%25", 0, 1);
    fs::create_directories(sync / "50%25");
    // With both folders present, decoding the name would measure the wrong one without any error.
    // The contents of 300000 and 10 bytes make the mix-up visible in the size.
    fs::create_directories(sync / "50%");
    fillFile(sync / "50%25" / "data.bin", 300000);
    fillFile(sync / "50%" / "other.bin", 10);
    std::vector<fs::path> deselected;
    EXPECT_EQ(calculator.calculateSizeNeeded(root, {"/"}, deselected), 0);
    ASSERT_EQ(deselected, (std::vector<fs::path>{sync / "50%25"}));
    EXPECT_EQ(calculator.localDirectorySizeCalculator->sizeOfDirectories(deselected), treeBlockBytes(sync / "50%25"));
}

TEST_F(SelectiveSyncSizeCheckTest, PathsThatClimbOutOrPassALinkAreNeitherListedNorMeasured)
{
    // Lies beside `sync`, so "/../outside" would really reach it if the path were simply joined
    // on.
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside / "inner");
    fillFile(outside / "inner" / "big.bin", 1 << 20);
    fs::create_directory_symlink(outside, sync / "link");
    TreeNode& root = node(nullptr, "/", -1, 0);
    node(&root, "/../outside", 0, 1);
    node(&root, "/link/inner", 0, 1);
    node(&root, "/link", 0, 1); // the link itself, not what it points to
    std::vector<fs::path> deselected;
    EXPECT_EQ(calculator.calculateSizeNeeded(root, {"/"}, deselected), 0);
    EXPECT_EQ(deselected, (std::vector<fs::path>{sync / "link"}));
    // Following the link would count the file of 1048576 bytes; the link's own entry stays below
    // that.
    EXPECT_LT(calculator.localDirectorySizeCalculator->sizeOfDirectories(deselected), 1 << 20);
    EXPECT_FALSE(calculator.localChildNames(sync / "link")) << "a link is not listed as a folder";
}

// The result is true for an existing folder without visible entries. False covers several cases:
// visible content, a missing path, a plain file or a link. A caller cannot read it as "has
// content" without checking that the folder exists.
TEST_F(SelectiveSyncSizeCheckTest, LocalChildNamesIgnoresHiddenEntries)
{
    fs::create_directories(sync / "hidden" / ".git");
    fillFile(sync / "hidden" / ".DS_Store", 1);
    fs::create_directories(sync / "visible");
    fillFile(sync / "visible" / "a.txt", 1);
    fs::create_directories(sync / "empty");
    fillFile(sync / "file", 1);
    EXPECT_TRUE(calculator.localChildNames(sync / "hidden"));
    EXPECT_TRUE(calculator.localChildNames(sync / "empty"));
    EXPECT_FALSE(calculator.localChildNames(sync / "visible"));
    EXPECT_FALSE(calculator.localChildNames(sync / "missing"));
    EXPECT_FALSE(calculator.localChildNames(sync / "file"));
}

TEST_F(SelectiveSyncSizeCheckTest, TenThousandSiblingsAndAHundredLevels)
{
    TreeNode& root = node(nullptr, "/", -1, 0);
    TreeNode& wide = node(&root, "/wide", -1, 0);
    fs::create_directories(sync / "wide"); // holds entries: its children count one by one
    fillFile(sync / "wide" / "marker", 1);
    for (int index = 0; index < 10000; ++index) {
        node(&wide, "/wide/" + std::to_string(index), 1, 3);
    }
    // A pointer, as it moves down one level per round. It stays valid while nodes are added
    // because a list does not move its elements.
    TreeNode* parent = &node(&root, "/deep", -1, 1000000);
    std::string path = "/deep";
    for (int level = 0; level < 100; ++level) {
        path += "/level";
        // The sizes run from 999990 down to 999000. None of them belongs in the result, so a walk
        // that added up levels would miss the expected sum by far.
        parent = &node(parent, path, -1, 1000000 - 10 * (level + 1));
    }
    node(parent, path + "/off", 0, 7);
    std::vector<fs::path> deselected;
    // The deep chain is mixed all the way down: only the last folder is left out.
    EXPECT_EQ(calculator.calculateSizeNeeded(root, {"/"}, deselected), 30000 + 1000000 - 7);
    // "/deep/.../off" is deselected but has no local folder: its 7 bytes come off the remote size,
    // and there is nothing on disk to measure.
    EXPECT_TRUE(deselected.empty());
}

} // namespace
} // namespace korvana::app
