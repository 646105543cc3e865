// The hash updaters' own work on a real sync database, on the calling thread
// and without listeners, so that an instruction profile books every
// instruction of a figure to it. One command per figure:
//
//   hash_updater_bench upload [FILES]
//       FILES local files (default 2000) in folders of 100 under one root,
//       each with its content hash, the folders known on both sides; then
//       file by file what an upload hands to the hash updaters: the server
//       file stored and linked, the directories above it asked for on both
//       sides, the file's meta-hash operation (its own two hashes, then the
//       sweep) and one round of directory content hashes (its folder and the
//       root on both sides). Per file, per directory updated and per meta
//       hash stored.
//   hash_updater_bench sync [ITEMS]
//       ITEMS items (default 20000; folders of 100 files) alike and linked on
//       both sides, with their content hashes and without meta or directory
//       hashes, as a first sync leaves them: one sweep stores every meta hash,
//       then one round sums every directory from all its children. Per meta
//       hash stored and per directory.
//
// KORVANA_HASH_BENCH_NON_READABLE=N stores N non-readable items under a
// server folder of their own first (no summed directory's hash depends on
// them), as an account with unreadable shared items holds.
//
// Wall and CPU time of each figure; under `valgrind --tool=callgrind
// --toggle-collect='*measured*'` the instructions of the timed parts alone.
// A number on the command line takes the place of the default.

#include "support/BenchFolder.h"

#include <KorvanaSync/hashes/DirectoryContentHashOperation.h>
#include <KorvanaSync/hashes/DirectoryContentHashRounds.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/MetaHashUpdater.h>
#include <KorvanaSync/hashes/MetaHashUpdaterOperation.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvana;
using namespace korvana::sync;

constexpr int filesPerFolder = 100;
const std::string nameHash(40, 'a');
const common::Date modified{std::chrono::seconds(1'700'000'000)};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "hash_updater_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
void check(const T& result, const std::string& what)
{
    if (!result) {
        fail(what + ": " + result.error().description());
    }
}

std::string hexOf(int number)
{
    return fmt::format("{:040x}", number * 2654435761U);
}

struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();

    void print(const std::string& label, double units, const std::string& unit, const std::string& plural) const
    {
        const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        const double cpuSeconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
        std::printf("%s: %.0f %s in %.3f s, CPU %.3f s: %.1f us wall, %.1f us CPU per %s\n", label.c_str(), units,
                    plural.c_str(), wallSeconds, cpuSeconds, wallSeconds * 1e6 / units, cpuSeconds * 1e6 / units,
                    unit.c_str());
    }
};

/// One tree on both sides: the root "l0"/"r0", folders "l<f>"/"r<f>" and
/// files "l<n>"/"r<n>", linked by number.
class Tree {
public:
    explicit Tree(const bench::BenchFolder& folder)
        : path_(folder.path() / "sync.sqlite")
    {
        auto made = PersistenceManager::make(path_);
        check(made, "open the database");
        manager = *made;
    }
    ~Tree() { PersistenceManager::closeDatabase(path_); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    static std::string local(int number) { return fmt::format("l{}", number); }
    static std::string remote(int number) { return fmt::format("r{}", number); }

    LocalItem localItem(int number, std::optional<int> parent, ItemType type, bool linked) const
    {
        return LocalItem(ItemIdentifier(local(number)), fmt::format("n{}", number),
                         parent ? std::optional(ItemIdentifier(local(*parent))) : std::nullopt, "",
                         type == ItemType::file ? std::optional<std::int64_t>(4096) : std::nullopt, type, modified,
                         linked ? std::optional(ItemIdentifier(remote(number))) : std::nullopt, parent ? 1 : 0, false);
    }

    static RemoteItem remoteItem(int number, std::optional<int> parent, ItemType type)
    {
        return RemoteItem(ItemIdentifier(remote(number)),
                          parent ? std::optional(ItemIdentifier(remote(*parent))) : std::nullopt,
                          fmt::format("n{}", number), nameHash, type,
                          type == ItemType::file ? std::optional<std::int64_t>(4096) : std::nullopt, modified,
                          PendingTransfer::none, true);
    }

    static std::shared_ptr<FileContentHash> contentHash(int number, HashLocation location)
    {
        return std::make_shared<FileContentHash>(
            ItemIdentifier(location == HashLocation::local ? local(number) : remote(number)), location,
            ContentHashType::topLevel, hexOf(number), 0, 0);
    }

    /// A directory on both sides, linked.
    void addDirectory(int number, std::optional<int> parent)
    {
        RemoteDirectoryContainer remoteContainer(remoteItem(number, parent, ItemType::directory), nullptr, nullptr);
        LocalDirectoryContainer localContainer(localItem(number, parent, ItemType::directory, true), nullptr, nullptr);
        check(manager->persist(&localContainer, &remoteContainer, false), "store a directory");
    }

    /// Files `first` to `last` under `folder`, in one transaction: local ones
    /// with their content hash, and with `linked` their server files too.
    void addFiles(int first, int last, int folder, bool linked)
    {
        check(manager->databasePool()->write([&](platform::Database& db) {
            for (int number = first; number <= last; ++number) {
                if (linked) {
                    RemoteFileContainer(remoteItem(number, folder, ItemType::file),
                                        contentHash(number, HashLocation::remote), nullptr)
                        .persist(db);
                }
                LocalFileContainer(localItem(number, folder, ItemType::file, linked),
                                   contentHash(number, HashLocation::local), nullptr)
                    .persist(db);
            }
        }),
              "store files");
    }

    /// Non-readable items under a server folder that no summed directory is,
    /// as many as the environment asks for.
    void addNonReadableItemsElsewhere()
    {
        const char* const asked = std::getenv("KORVANA_HASH_BENCH_NON_READABLE");
        const int count = asked != nullptr ? std::atoi(asked) : 0;
        if (count <= 0) {
            return;
        }
        check(manager->databasePool()->write([&](platform::Database& db) {
            for (int number = 0; number < count; ++number) {
                db.execute("INSERT INTO non_readable_item (remote_id, parent_remote_id, name, type, content_hash, "
                           "meta_hash) VALUES (?, 'elsewhere', ?, 'file', ?, ?)",
                           fmt::format("nr{}", number), fmt::format("nr{}", number), hexOf(number), hexOf(number + 1));
            }
        }),
              "store non-readable items");
    }

    std::int64_t count(const std::string& sql)
    {
        auto counted = manager->databasePool()->read(
            [&](platform::Database& db) { return db.fetchValue<std::int64_t>(sql).value_or(0); });
        check(counted, "count");
        return *counted;
    }
    std::int64_t metaHashes() { return count("SELECT COUNT(*) FROM single_level_hash WHERE type IN ('f_mhash', 'd_mhash')"); }

    /// One round over `directories` (deepest first), run by an operation of
    /// the first as the scheduler's queue would run it.
    void round(const std::vector<DirectoryContentHashRounds::Directory>& directories)
    {
        rounds->requested(directories);
        DirectoryContentHashOperation(directories.front().identifier, directories.front().location, manager,
                                      DirectoryContentHashOperation::Summing::changedChildren, rounds)
            .start();
    }

    std::shared_ptr<PersistenceManager> manager;
    std::shared_ptr<DirectoryContentHashRounds> rounds = std::make_shared<DirectoryContentHashRounds>();
    std::shared_ptr<MetaHashUpdaterOperation::Sweeps> sweeps = std::make_shared<MetaHashUpdaterOperation::Sweeps>();

private:
    std::filesystem::path path_;
};

int folderCount(int items) { return (items + filesPerFolder - 1) / filesPerFolder; }

// The first file's number: the root is 0, the folders 1 to folderCount.
int firstFile(int items) { return folderCount(items) + 1; }

int folderOf(int items, int file) { return 1 + (file - firstFile(items)) / filesPerFolder; }

std::vector<DirectoryContentHashRounds::Directory> chainsOf(int folder)
{
    return {
        {ItemIdentifier(Tree::local(folder)), HashLocation::local, 1},
        {ItemIdentifier(Tree::local(0)), HashLocation::local, 0},
        {ItemIdentifier(Tree::remote(folder)), HashLocation::remote, 1},
        {ItemIdentifier(Tree::remote(0)), HashLocation::remote, 0},
    };
}

// The timed parts, apart so that a profiler can collect them alone.
[[gnu::noinline]] void measuredUpload(Tree& tree, int files)
{
    for (int file = firstFile(files); file < firstFile(files) + files; ++file) {
        const int folder = folderOf(files, file);
        RemoteFileContainer uploaded(Tree::remoteItem(file, folder, ItemType::file),
                                     Tree::contentHash(file, HashLocation::remote), nullptr);
        check(tree.manager->persist(uploaded, ItemIdentifier(Tree::local(file))), "link an uploaded file");
        tree.rounds->requested(chainsOf(folder));
        auto order = std::make_shared<MetaHashUpdaterOperation>(
            tree.manager, HashUpdaterOrder::localFirst(ItemIdentifier(Tree::local(file))), "metaHash", tree.sweeps);
        order->remoteItemWasFound();
        tree.sweeps->queued(order);
        order->start();
        tree.round(chainsOf(folder));
    }
}

[[gnu::noinline]] void measuredSweep(Tree& tree) { MetaHashUpdater::updateMetaHashes(*tree.manager); }

[[gnu::noinline]] void measuredRound(Tree& tree, const std::vector<DirectoryContentHashRounds::Directory>& directories)
{
    tree.round(directories);
}

void upload(int files)
{
    const bench::BenchFolder folder("korvana-hash-updater-bench");
    Tree tree(folder);
    tree.addNonReadableItemsElsewhere();
    tree.addDirectory(0, std::nullopt);
    for (int number = 1; number <= folderCount(files); ++number) {
        tree.addDirectory(number, 0);
        const int first = firstFile(files) + (number - 1) * filesPerFolder;
        tree.addFiles(first, std::min(first + filesPerFolder, firstFile(files) + files) - 1, number, false);
    }
    // Everything known before the uploads is hashed and summed.
    measuredSweep(tree);
    std::vector<DirectoryContentHashRounds::Directory> all;
    for (int number = 1; number <= folderCount(files); ++number) {
        for (const auto& directory : chainsOf(number)) {
            if (directory.depth == 1) {
                all.push_back(directory);
            }
        }
    }
    all.push_back(chainsOf(1)[1]);
    all.push_back(chainsOf(1)[3]);
    measuredRound(tree, all);

    const auto hashesBefore = tree.metaHashes();
    const Clock clock;
    measuredUpload(tree, files);
    clock.print("upload", files, "file", "files");
    const auto stored = static_cast<double>(tree.metaHashes() - hashesBefore);
    std::printf("upload: %d directory updates asked for, %.0f meta hashes stored\n", files * 4, stored);
}

void firstSync(int items)
{
    const bench::BenchFolder folder("korvana-hash-updater-bench");
    Tree tree(folder);
    tree.addDirectory(0, std::nullopt);
    std::vector<DirectoryContentHashRounds::Directory> all;
    for (int number = 1; number <= folderCount(items); ++number) {
        tree.addDirectory(number, 0);
        const int first = firstFile(items) + (number - 1) * filesPerFolder;
        tree.addFiles(first, std::min(first + filesPerFolder, firstFile(items) + items) - 1, number, true);
        all.push_back(chainsOf(number)[0]);
        all.push_back(chainsOf(number)[2]);
    }
    all.push_back(chainsOf(1)[1]);
    all.push_back(chainsOf(1)[3]);

    Clock clock;
    measuredSweep(tree);
    clock.print("sync sweep", static_cast<double>(tree.metaHashes()), "meta hash", "meta hashes");
    clock = Clock();
    measuredRound(tree, all);
    clock.print("sync round", static_cast<double>(all.size()), "directory", "directories");
    const auto summed = tree.count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'");
    if (summed != static_cast<std::int64_t>(all.size())) {
        fail(fmt::format("{} of {} directories summed", summed, all.size()));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string run = argc > 1 ? argv[1] : "upload";
    const auto number = [&](int fallback) { return argc > 2 ? std::atoi(argv[2]) : fallback; };
    if (run == "upload") {
        upload(number(2000));
    } else if (run == "sync") {
        firstSync(number(20000));
    } else {
        fail("unknown run " + run + " (upload or sync)");
    }
    return 0;
}
