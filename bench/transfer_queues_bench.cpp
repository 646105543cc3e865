// Whole-file download and upload of a large file through the engine's
// transfer queues (built as the engine builds them, over the application's
// sync communicator and the REST client) against the service emulator, timed
// against the curl command line doing the same transfers against the same
// emulator in the same run; then a file with three changed blocks brought
// across in each direction, with the bytes of content that crossed the wire.
//
//   transfer_queues_bench            everything below
//   transfer_queues_bench download   the large file's download only, queue vs curl (curl puts it up)
//   transfer_queues_bench changed    the file with three changed blocks only: content bytes each way
//                                    against the file's size and three blocks' worth (goal: three
//                                    blocks each way, no whole-file transfer)
//
//   KORVANA_QUEUE_BENCH_MIB          large file in MiB (default 1024)
//   KORVANA_QUEUE_BENCH_CHANGED_MIB  file with changed blocks in MiB (default 512)
//   KORVANA_QUEUE_BENCH_ROUNDS       rounds (default 3)
//   KORVANA_QUEUE_BENCH_DOWNLOAD_ONLY  1: downloads only (curl puts the file up), for profiling the download
//   KORVANA_QUEUE_BENCH_FIRST_UPLOAD_ONLY  1: one upload of a new file through the queue, with the
//                                    process's peak resident memory before and after it
//   KORVANA_REST_BENCH_TMP           folder for the temporary files (default: the system's)
//   KORVANA_EMULATOR                 the emulator program to run (default: the one built with this)
//
// The sync root, its database and the emulator's storage are made in the
// system's temporary folder ($TMPDIR).

#include "host/HostSyncAPICommunicator.h"
#include "support/RemoteOpsWorld.h"
#include "support/RestBenchSupport.h"
#include "support/ServerItems.h"

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferManagers.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
namespace sync = korvana::sync;
using namespace korvana::bench;
using korvana::platform::RunLoop;

constexpr double mebibyte = 1024.0 * 1024.0;

/// The test host, counting the content bytes of ranged transfers.
class CountingHost final : public sync::testing::HostSyncAPICommunicator {
public:
    CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier, const fs::path& toLocalURL,
                                         Range rangeToDownload,
                                         Completion<std::vector<std::uint8_t>> completion) override
    {
        return HostSyncAPICommunicator::downloadPartOfFile(
            forRemoteIdentifier, toLocalURL, rangeToDownload,
            [this, completion = std::move(completion)](korvana::common::Result<std::vector<std::uint8_t>, sync::SyncAPIError> result) {
                if (result) {
                    rangedBytesDown += result->size();
                }
                completion(std::move(result));
            });
    }
    CancelablePointer uploadPartOfFile(const sync::ExistingLocalItemPartialInfo& localItemToUpdate,
                                       Completion<void> completion) override
    {
        rangedBytesUp += static_cast<std::uint64_t>(localItemToUpdate.range.upperBound - localItemToUpdate.range.lowerBound);
        return HostSyncAPICommunicator::uploadPartOfFile(localItemToUpdate, std::move(completion));
    }
    CancelablePointer downloadFile(const std::string& forRemoteIdentifier, const fs::path& toLocalURL,
                                   std::function<void(const sync::TransferProgress&)> progress,
                                   Completion<void> completion) override
    {
        ++wholeFileTransfers;
        return HostSyncAPICommunicator::downloadFile(forRemoteIdentifier, toLocalURL, std::move(progress),
                                                     std::move(completion));
    }
    CancelablePointer downloadFileStreamed(const std::string& forRemoteIdentifier,
                                           std::shared_ptr<sync::DownloadBodySink> sink,
                                           std::function<void(const sync::TransferProgress&)> progress,
                                           Completion<void> completion) override
    {
        ++wholeFileTransfers;
        return HostSyncAPICommunicator::downloadFileStreamed(forRemoteIdentifier, std::move(sink), std::move(progress),
                                                             std::move(completion));
    }
    CancelablePointer uploadFile(const sync::NewLocalItemUploadable& localItemToUpload,
                                 sync::SyncItemExistBehavior onExist, Completion<ItemPointer> completion) override
    {
        ++wholeFileTransfers;
        return HostSyncAPICommunicator::uploadFile(localItemToUpload, onExist, std::move(completion));
    }
    // Content bytes of ranged requests: large files go by ranges whole, too.
    std::atomic<std::uint64_t> rangedBytesDown{0};
    std::atomic<std::uint64_t> rangedBytesUp{0};
    // Transfers of a whole file in one request.
    std::atomic<std::uint64_t> wholeFileTransfers{0};
};

template <class Result> Result await(const std::function<void(std::function<void(Result)>)>& start)
{
    auto box = std::make_shared<std::optional<Result>>();
    start([box](Result result) { *box = std::move(result); });
    if (!RunLoop::main().runUntil([&] { return box->has_value(); }, std::chrono::minutes(10))) {
        throw std::runtime_error("a transfer did not end within ten minutes");
    }
    return std::move(**box);
}

/// The process's peak resident memory so far in MiB (child processes, such
/// as the emulator, are not counted).
double peakResidentMiB()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void copyFile(const fs::path& from, const fs::path& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

/// Changes one byte in each of the three level-1 blocks starting at the given offsets.
void changeThreeBlocks(const fs::path& path, std::uint64_t size)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const std::uint64_t offset : {std::uint64_t{5}, size / 2 + 3, size - 10}) {
        file.seekg(static_cast<std::streamoff>(offset));
        char byte = 0;
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x5A);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(&byte, 1);
    }
}

int run(const std::string& mode)
{
    const std::uint64_t size = std::uint64_t{environmentNumber("KORVANA_QUEUE_BENCH_MIB", 1024)} << 20;
    const std::uint64_t changedSize = std::uint64_t{environmentNumber("KORVANA_QUEUE_BENCH_CHANGED_MIB", 512)} << 20;
    const std::size_t rounds = environmentNumber("KORVANA_QUEUE_BENCH_ROUNDS", 3);
    const bool downloadOnly = mode == "download" || environmentNumber("KORVANA_QUEUE_BENCH_DOWNLOAD_ONLY", 0) == 1;
    const bool changedOnly = mode == "changed";
    const double mib = static_cast<double>(size) / mebibyte;
    if (!changedOnly) {
        fmt::print("Transfer queues: {:.0f} MiB over loopback TLS, {} rounds; queues vs curl against the same "
                   "emulator\n",
                   mib, rounds);
    }

    BenchFolder folder(temporaryRoot() / fmt::format("korvana-queue-bench-{}", ::getpid()));
    const fs::path source = folder.path / "source.bin";
    if (!changedOnly) {
        writeRandomFile(source, size);
    }
    EmulatorProcess emulator(KORVANA_EMULATOR_PROGRAM);
    ClientAgainstEmulator client(emulator);
    const auto curlCommon = curlOptions(emulator);
    auto curl = [&](std::vector<std::string> more) {
        auto args = curlCommon;
        args.insert(args.end(), more.begin(), more.end());
        return runCurl(std::move(args)).timing;
    };

    auto host = std::make_shared<CountingHost>();
    sync::testing::RemoteOpsWorld world(host);
    sync::testing::linkRootToServerHome(world, *host);
    sync::TransferManagersDependencies dependencies;
    dependencies.rootDirectoryURL = world.root;
    dependencies.databaseDirectoryURL = world.temp.path() / "db";
    dependencies.accountFolderName = "bench";
    dependencies.chunkSizeURL = emulator.baseURL + "/__emulator/chunksize";
    dependencies.syncAPICommunicator = world.engine;
    dependencies.persistenceManager = world.persistence;
    dependencies.hashUpdaterScheduler = world.hashes;
    dependencies.syncTaskDelegate = world.task;
    dependencies.syncStatusDelegate = world.status;
    auto made = sync::makeTransferManagers(std::move(dependencies));
    if (!made) {
        throw std::runtime_error("cannot build the queues: " + made.error().description());
    }
    auto managers = std::move(*made);

    auto queueUpload = [&](const std::string& name) -> Timing {
        copyFile(source, world.root / name);
        auto container = *sync::LocalFileContainer::make(world.root / name, {}, world.root, *world.persistence, true);
        if (!world.persistence->persist(container.get(), nullptr, false)) {
            throw std::runtime_error("cannot store the local file");
        }
        settle();
        const double cpu = processCpuSeconds();
        const auto started = Clock::now();
        auto result = await<sync::Uploader::UploadResult>([&](auto done) {
            managers.uploadManager->uploadFile(container, sync::UploadPriority::normal, std::move(done));
        });
        const std::chrono::duration<double> elapsed = Clock::now() - started;
        if (!result) {
            throw std::runtime_error("queue upload failed: " + result.error().description());
        }
        return {elapsed.count(), processCpuSeconds() - cpu};
    };
    auto queueDownload = [&](const std::string& remoteName, const std::string& localName) -> Timing {
        auto item = sync::testing::serverItem(*host, sync::SyncAPIItemIdentifier::path("/" + remoteName));
        settle();
        const double cpu = processCpuSeconds();
        const auto started = Clock::now();
        auto result = await<sync::Downloader::DownloadResult>(
            [&](auto done) { managers.downloadManager->downloadFile(item, world.root / localName, std::move(done)); });
        const std::chrono::duration<double> elapsed = Clock::now() - started;
        if (!result) {
            throw std::runtime_error("queue download failed: " + result.error().description());
        }
        return {elapsed.count(), processCpuSeconds() - cpu};
    };

    if (environmentNumber("KORVANA_QUEUE_BENCH_FIRST_UPLOAD_ONLY", 0) == 1) {
        const double before = peakResidentMiB();
        const Timing up = queueUpload("first.bin");
        fmt::print("first upload of {:.0f} MiB: {:.2f} s; peak resident memory {:.1f} MiB before, {:.1f} MiB after\n",
                   mib, up.seconds, before, peakResidentMiB());
        return 0;
    }
    std::vector<Timing> queueUp, curlUp, queueDown, curlDown;
    for (std::size_t round = 1; round <= (changedOnly ? 0 : rounds); ++round) {
        const std::string name = fmt::format("queue-{}.bin", round);
        auto up = [&] {
            if (!downloadOnly) {
                queueUp.push_back(queueUpload(name));
            }
        };
        // Each side downloads the file the other side uploaded, so that the
        // queue fetches a remote file the engine has not seen yet.
        const std::string curlName = fmt::format("curl-{}.bin", round);
        auto upCurl = [&] {
            settle();
            curlUp.push_back(curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T", source.string(),
                                   "-o", "/dev/null",
                                   emulator.baseURL + "/file?dir=%2F&name=" + curlName + "&on_exist=override"}));
        };
        auto down = [&] { queueDown.push_back(queueDownload(curlName, curlName)); };
        auto downCurl = [&] {
            settle();
            curlDown.push_back(curl({"-o", (folder.path / "curl-download.bin").string(),
                                     emulator.baseURL + "/file?path=%2F" + (downloadOnly ? curlName : name)}));
        };
        if (round % 2 == 1) {
            up(), upCurl(), down(), downCurl();
        } else {
            upCurl(), up(), downCurl(), down();
        }
        if (round == 1 && (fs::file_size(world.root / curlName) != size ||
                           fs::file_size(folder.path / "curl-download.bin") != size)) {
            throw std::runtime_error("a downloaded file has the wrong size");
        }
        fs::remove(world.root / curlName);
        fs::remove(world.root / name);
        // The server's copies go too: the files of a run may live in memory.
        for (const auto& remoteName : {name, curlName}) {
            if (!downloadOnly || remoteName == curlName) {
                curl({"-X", "DELETE", "-o", "/dev/null", emulator.baseURL + "/file?path=%2F" + remoteName});
            }
        }
        fs::remove(folder.path / "curl-download.bin");
        fmt::print("round {}: upload queue {:.2f} s, curl {:.2f} s; download queue {:.2f} s, curl {:.2f} s\n", round,
                   queueUp.empty() ? 0.0 : queueUp.back().seconds, curlUp.back().seconds, queueDown.back().seconds,
                   curlDown.back().seconds);
    }
    auto report = [&](const char* what, const std::vector<Timing>& ours, const std::vector<Timing>& theirs,
                      double goal) {
        const double a = median(ours, &Timing::seconds);
        const double b = median(theirs, &Timing::seconds);
        fmt::print("{:<8} queue {:7.1f} MiB/s  curl {:7.1f} MiB/s  throughput queue/curl {:.2f} ({} {:.2f}); CPU "
                   "queue {:.2f} s, curl {:.2f} s\n",
                   what, mib / a, mib / b, b / a, b / a >= goal ? "goal met:" : "below the goal", goal,
                   median(ours, &Timing::cpu), median(theirs, &Timing::cpu));
    };
    if (!changedOnly) {
        fmt::print("medians over {} rounds:\n", rounds);
        if (!downloadOnly) {
            report("upload", queueUp, curlUp, 1 / 1.2);
        }
        report("download", queueDown, curlDown, 1.0);
    }
    if (downloadOnly) {
        return 0;
    }

    // Three changed blocks, each direction: the server holds the base file,
    // the local copy differs in three level-1 blocks.
    const double changedMiB = static_cast<double>(changedSize) / mebibyte;
    const fs::path base = folder.path / "base.bin";
    writeRandomFile(base, changedSize, 7);
    curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T", base.string(), "-o", "/dev/null",
          emulator.baseURL + "/file?dir=%2F&name=changed.bin&on_exist=override"});
    const fs::path local = world.root / "changed.bin";
    copyFile(base, local);
    changeThreeBlocks(local, changedSize);
    auto remote = sync::testing::serverItem(*host, sync::SyncAPIItemIdentifier::path("/changed.bin"));
    auto container = *sync::LocalFileContainer::make(local, {sync::ItemIdentifier(remote->remoteIdentifier()), std::nullopt},
                                                     world.root, *world.persistence, true);
    auto remoteContainer = *sync::RemoteFileContainer::make(*remote, sync::PendingTransfer::none);
    if (!world.persistence->persist(container.get(), remoteContainer.get(), false)) {
        throw std::runtime_error("cannot store the changed file");
    }

    // Upload: the local changes go up.
    host->rangedBytesUp = 0;
    host->rangedBytesDown = 0;
    host->wholeFileTransfers = 0;
    settle();
    auto started = Clock::now();
    auto uploaded = await<sync::Uploader::UploadResult>([&](auto done) {
        managers.uploadManager->uploadFile(container, sync::UploadPriority::normal, std::move(done));
    });
    const double uploadSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!uploaded) {
        throw std::runtime_error("changed-block upload failed: " + uploaded.error().description());
    }
    // Download: the server's copy is the base again, the local one the changed.
    curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T", base.string(), "-o", "/dev/null",
          emulator.baseURL + "/file?dir=%2F&name=changed.bin&on_exist=override"});
    settle();
    started = Clock::now();
    auto downloaded = await<sync::Downloader::DownloadResult>([&](auto done) {
        managers.downloadManager->downloadFile(
            sync::testing::serverItem(*host, sync::SyncAPIItemIdentifier::path("/changed.bin")), local,
            std::move(done));
    });
    const double downloadSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!downloaded) {
        throw std::runtime_error("changed-block download failed: " + downloaded.error().description());
    }
    const auto blockInfo = sync::ChunkSizeManager::currentBlockInfo();
    const double blockBytes = 4096.0 * std::pow(256.0, static_cast<double>(blockInfo.blockLevel));
    const auto moved = [&](const char* what, double seconds, std::uint64_t bytes) {
        fmt::print("{:.0f} MiB with three changed blocks, {}: {:.2f} s, {} content bytes ({:.2f} blocks of {:.0f} KiB, "
                   "{:.3f} % of the file)\n",
                   changedMiB, what, seconds, bytes, static_cast<double>(bytes) / blockBytes, blockBytes / 1024.0,
                   100.0 * static_cast<double>(bytes) / static_cast<double>(changedSize));
    };
    moved("upload", uploadSeconds, host->rangedBytesUp.load());
    moved("download", downloadSeconds, host->rangedBytesDown.load());
    const bool delta = host->wholeFileTransfers.load() == 0 &&
                       host->rangedBytesUp.load() <= static_cast<std::uint64_t>(3 * blockBytes) &&
                       host->rangedBytesDown.load() <= static_cast<std::uint64_t>(3 * blockBytes);
    fmt::print("whole-file transfers {}; {}\n", host->wholeFileTransfers.load(),
               delta ? "goal met: at most three blocks each way" : "GOAL MISSED: more than three blocks moved");
    return delta ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!mode.empty() && mode != "download" && mode != "changed") {
        std::fprintf(stderr, "usage: transfer_queues_bench [download | changed]\n");
        return 2;
    }
    try {
        return run(mode);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "transfer_queues_bench: %s\n", error.what());
        return 1;
    }
}
