// The answers of the sync communicator's read calls, decoded as the engine
// gets them: FILES small files uploaded into one folder, LISTINGS listings of
// that folder and LOOKUPS look-ups of one file's metadata, each call through
// the application's communicator (the sync tests' host: the online facade and
// the REST client) against the emulator as a child process, one call at a
// time. Per call: wall time and this process's CPU.
//
//   sync_answers_bench [FILES [LISTINGS [LOOKUPS]]]   (default 100 200 2000)
//
// For instruction and allocation counts per answer, run it under
// `valgrind --tool=callgrind` (the REST client's `handleResponse` and the
// communicator's completions, inclusive, over their calls) or `--tool=dhat`
// with and without the calls of one kind and take the difference over their
// number.

#include "host/HostSyncAPICommunicator.h"
#include "support/RestBenchSupport.h"

#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace sync = korvana::sync;
namespace common = korvana::common;
using namespace korvana::bench;

template <class T>
using Answer = common::Result<T, sync::SyncAPIError>;

/// Runs the main loop, where the communicator answers, until `call`'s
/// completion has its answer.
template <class T, class Call>
T awaitAnswer(Call call)
{
    auto answer = std::make_shared<std::optional<Answer<T>>>();
    call([answer](Answer<T> result) { *answer = std::move(result); });
    if (!korvana::platform::RunLoop::main().runUntil([&] { return answer->has_value(); }, std::chrono::minutes(2))) {
        throw std::runtime_error("no answer within two minutes");
    }
    if (!**answer) {
        throw std::runtime_error("the call failed: " + (**answer).error().description());
    }
    return std::move(***answer);
}

class SmallFile final : public sync::NewLocalItemUploadable {
public:
    SmallFile(std::string name, std::string parentId)
        : name_(std::move(name)), data_(4096, 'x'), parent_(sync::LocalItemParentUploadInfo::pid(std::move(parentId)))
    {
    }
    const std::string& name() const override { return name_; }
    const std::vector<std::uint8_t>& data() const override { return data_; }
    const sync::LocalItemParentUploadInfo& parent() const override { return parent_; }
    common::Date modificationDate() const override { return common::Date(std::chrono::seconds(1'700'000'000)); }

private:
    std::string name_;
    std::vector<std::uint8_t> data_;
    sync::LocalItemParentUploadInfo parent_;
};

/// Times `count` calls of `call` and prints the figures per call.
template <class Call>
void timed(const char* what, std::size_t count, Call call)
{
    if (count == 0) {
        return;
    }
    const auto start = Clock::now();
    const double cpuBefore = processCpuSeconds();
    for (std::size_t index = 0; index < count; ++index) {
        call(index);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    fmt::print("{}: {} calls in {:.3f} s, {:.1f} us wall and {:.1f} us CPU per call\n", what, count, wall,
               wall / static_cast<double>(count) * 1e6, cpu / static_cast<double>(count) * 1e6);
}

std::size_t argumentOr(int argc, char** argv, int index, std::size_t fallback)
{
    return argc > index ? static_cast<std::size_t>(std::strtoull(argv[index], nullptr, 10)) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::size_t files = argumentOr(argc, argv, 1, 100);
        const std::size_t listings = argumentOr(argc, argv, 2, 200);
        const std::size_t lookups = argumentOr(argc, argv, 3, 2000);
        EmulatorProcess emulator(KORVANA_EMULATOR_PROGRAM);
        ClientAgainstEmulator client(emulator);
        auto communicator = std::make_shared<sync::testing::HostSyncAPICommunicator>();

        using ItemPointer = sync::SyncAPICommunicator::ItemPointer;
        using ItemWithHashPointer = sync::SyncAPICommunicator::ItemWithHashPointer;
        const auto root = awaitAnswer<ItemWithHashPointer>([&](auto done) {
            communicator->itemMetadata(sync::SyncAPIItemIdentifier::path("/"), std::move(done));
        });
        const auto folder = awaitAnswer<ItemPointer>([&](auto done) {
            communicator->createDirectory("answers", root->remoteIdentifier(), common::Date{}, common::Date{},
                                          sync::SyncItemExistBehavior::error, std::move(done));
        });
        const std::string folderId = folder->remoteIdentifier();

        timed("uploads", files, [&](std::size_t index) {
            const SmallFile file(fmt::format("file {:04}.txt", index), folderId);
            awaitAnswer<ItemPointer>([&](auto done) {
                communicator->uploadFile(file, sync::SyncItemExistBehavior::rename, std::move(done));
            });
        });
        timed(fmt::format("listings of {} members", files).c_str(), listings, [&](std::size_t) {
            const auto members = awaitAnswer<std::vector<ItemWithHashPointer>>(
                [&](auto done) { communicator->contentOfDirectory(folderId, std::move(done)); });
            if (members.size() != files) {
                throw std::runtime_error(fmt::format("{} members listed of {}", members.size(), files));
            }
        });
        const auto looked = files > 0 ? "/answers/file 0000.txt" : "/answers";
        timed("metadata look-ups", lookups, [&](std::size_t) {
            awaitAnswer<ItemWithHashPointer>([&](auto done) {
                communicator->itemMetadata(sync::SyncAPIItemIdentifier::path(looked), std::move(done));
            });
        });
        return 0;
    } catch (const std::exception& error) {
        fmt::print(stderr, "sync_answers_bench: {}\n", error.what());
        return 1;
    }
}
