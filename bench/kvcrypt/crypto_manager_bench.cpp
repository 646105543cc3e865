// Client-side encryption through the crypto manager, as the business layer
// calls it.
//
//   BM_ManagerEncryptFile     encryptFile on a 1 GiB file of pseudo-random
//                             bytes, in place, chunks of 9,997,440 plain
//                             bytes (a copy of the plain file is made before
//                             each run, outside the timing).
//   BM_DecryptorWholeFile     the decryptor over the encrypted 1 GiB file in
//                             chunks of 9,997,440 plain bytes.
//   BM_DecryptListedNames     10,000 listed names decrypted into item
//                             information (one core).
//   BM_ImportProtectedKeyPair a password-protected key pair imported.
//
// After the benchmarks, when the first one ran, the program encrypts the same
// 1 GiB file with `openssl enc -aes-256-ctr` and authenticates it with
// `openssl dgst -sha256 -hmac` (started with posix_spawn, three warm runs
// each) and through the manager (three runs), and prints the wall times,
// their ratios (goal: the manager at most 1.0x `openssl enc`, although it
// authenticates every block) and the program's peak resident memory.

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaPlatform/RunLoop.h>

#include "../support/BenchFolder.h"
#include "../support/RunQuietly.h"

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace korvana::crypto;

constexpr std::uint64_t cryptoBenchFileSize = std::uint64_t{1} << 30;
constexpr std::uint64_t cryptoBenchChunk = 9997440;

korvana::bench::BenchFolder& cryptoBenchFolder()
{
    static korvana::bench::BenchFolder folder("korvana-crypto-bench");
    return folder;
}

KvCryptoManager& cryptoBenchManager()
{
    static KvCryptoManager manager;
    return manager;
}

/// The top-level directory every benchmark's items live in.
std::shared_ptr<CryptoDirectoryInfo> cryptoBenchDirectory()
{
    static const auto directory = [] {
        auto pair = cryptoBenchManager().keyPairType()->generate();
        auto root = (*pair)->newRootDirectory("bench", "bench");
        return std::dynamic_pointer_cast<CryptoDirectoryInfo>((*root)->cryptoItemInfo());
    }();
    return directory;
}

/// The plain 1 GiB file, written once.
const fs::path& cryptoBenchPlainFile()
{
    static const fs::path file = [] {
        auto path = cryptoBenchFolder().path() / "plain.bin";
        std::ofstream out(path, std::ios::binary);
        std::vector<char> block(std::size_t{1} << 20);
        std::uint32_t state = 0x9e3779b9U;
        for (std::uint64_t written = 0; written < cryptoBenchFileSize; written += block.size()) {
            for (auto& byte : block) {
                state = state * 1664525U + 1013904223U;
                byte = static_cast<char>(state >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return path;
    }();
    return file;
}

std::shared_ptr<Key> cryptoBenchFileKey()
{
    static const auto key = [] {
        auto record = cryptoBenchManager().newFileInfo("plain.bin", *cryptoBenchDirectory()->key());
        return (*record)->key();
    }();
    return key;
}

/// The program's peak resident memory so far, in MiB (run one benchmark
/// alone with --benchmark_filter to see its own).
double peakResidentMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

double secondsOf(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

/// Encrypts `file` in place through the manager and waits on the main queue.
bool encryptInPlace(const fs::path& file)
{
    std::optional<bool> succeeded;
    const auto started = cryptoBenchManager().encryptFile(
        file, cryptoBenchFileKey(), cryptoBenchChunk, nullptr,
        [&](korvana::common::Result<void, CryptoError> outcome) { succeeded = outcome.has_value(); });
    if (!started) {
        return false;
    }
    korvana::platform::RunLoop::main().runUntil([&] { return succeeded.has_value(); }, std::chrono::hours(1));
    return succeeded.value_or(false);
}

/// Whether the 1 GiB encryption ran, so that the comparison is worth its time.
bool cryptoBenchLargeFileRan = false;

void BM_ManagerEncryptFile(benchmark::State& state)
{
    cryptoBenchLargeFileRan = true;
    const auto target = cryptoBenchFolder().path() / "encrypted.bin";
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(cryptoBenchPlainFile(), target, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        if (!encryptInPlace(target)) {
            state.SkipWithError("the encryption failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cryptoBenchFileSize));
    state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_ManagerEncryptFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DecryptorWholeFile(benchmark::State& state)
{
    const auto encrypted = cryptoBenchFolder().path() / "encrypted.bin";
    if (!fs::exists(encrypted)) {
        fs::copy_file(cryptoBenchPlainFile(), encrypted);
        if (!encryptInPlace(encrypted)) {
            state.SkipWithError("the encryption failed");
            return;
        }
    }
    const auto info = cryptoBenchManager().infoType().file->make("plain.bin", "A-bench.0.d", cryptoBenchFileKey(),
                                                                 std::nullopt);
    for (auto _ : state) {
        std::optional<bool> succeeded;
        std::uint64_t plainBytes = 0;
        auto cancel = cryptoBenchManager().decryptorType()->decryptedData(
            encrypted, info, ChunkOffset(cryptoBenchChunk, 0),
            [&](DecryptionResult result) { plainBytes += result.data.size(); },
            [&](korvana::common::Result<void, CryptoError> outcome) { succeeded = outcome.has_value(); });
        if (!cancel) {
            state.SkipWithError("the decryption did not start");
            break;
        }
        korvana::platform::RunLoop::main().runUntil([&] { return succeeded.has_value(); }, std::chrono::hours(1));
        if (!succeeded.value_or(false) || plainBytes != cryptoBenchFileSize) {
            state.SkipWithError("the decryption failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cryptoBenchFileSize));
    state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_DecryptorWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DecryptListedNames(benchmark::State& state)
{
    const auto directory = cryptoBenchDirectory();
    std::vector<std::string> names;
    for (int index = 0; index < 10'000; ++index) {
        auto created = cryptoBenchManager().newFileInfo(fmt::format("IMG_{:05}.jpg", index), *directory->key());
        names.push_back((*created)->encryptedName());
    }
    const auto fileType = cryptoBenchManager().infoType().file;
    for (auto _ : state) {
        for (const auto& name : names) {
            auto info = cryptoBenchManager().decrypt(name, *fileType, std::nullopt, *directory);
            if (!info) {
                state.SkipWithError("a name did not decrypt");
                return;
            }
            benchmark::DoNotOptimize(info);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_DecryptListedNames)->Unit(benchmark::kMillisecond);

void BM_ImportProtectedKeyPair(benchmark::State& state)
{
    const auto types = cryptoBenchManager().keyPairType();
    const auto blob = (*(*types->generate())->exportPrivate("a password of some length"));
    for (auto _ : state) {
        auto imported = types->importPrivate(blob, "a password of some length");
        if (!imported) {
            state.SkipWithError("the import failed");
            return;
        }
        benchmark::DoNotOptimize(imported);
    }
}
BENCHMARK(BM_ImportProtectedKeyPair)->Unit(benchmark::kMillisecond);

void compareWithOpenssl()
{
    const auto& plain = cryptoBenchPlainFile();
    const auto out = cryptoBenchFolder().path() / "openssl.bin";
    const std::string key(64, 'a');
    const std::string iv(32, 'b');
    const std::vector<std::string> enc{"openssl", "enc", "-aes-256-ctr", "-K", key, "-iv", iv, "-in", plain.string(), "-out",
                                       out.string()};
    const std::vector<std::string> hmac{"openssl", "dgst", "-sha256", "-hmac", key, plain.string()};
    constexpr int runs = 3;
    if (!korvana::bench::runQuietly(enc) || !korvana::bench::runQuietly(hmac)) { // also warms the page cache
        std::fprintf(stderr, "openssl could not be run\n");
        return;
    }
    auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        korvana::bench::runQuietly(enc);
    }
    const double encSeconds = secondsOf(std::chrono::steady_clock::now() - start) / runs;
    start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        korvana::bench::runQuietly(hmac);
    }
    const double hmacSeconds = secondsOf(std::chrono::steady_clock::now() - start) / runs;
    fs::remove(out);

    const auto target = cryptoBenchFolder().path() / "encrypted.bin";
    double managerSeconds = 0;
    for (int run = 0; run < runs; ++run) {
        fs::copy_file(plain, target, fs::copy_options::overwrite_existing);
        start = std::chrono::steady_clock::now();
        if (!encryptInPlace(target)) {
            std::fprintf(stderr, "the manager's encryption failed\n");
            return;
        }
        managerSeconds += secondsOf(std::chrono::steady_clock::now() - start);
    }
    managerSeconds /= runs;
    fmt::print("1 GiB, {} warm runs each: openssl enc {:.2f} s, enc + dgst -hmac {:.2f} s, manager {:.2f} s; "
               "manager / enc {:.2f}x, manager / (enc + hmac) {:.2f}x; peak resident memory {:.0f} MiB\n",
               runs, encSeconds, encSeconds + hmacSeconds, managerSeconds, managerSeconds / encSeconds,
               managerSeconds / (encSeconds + hmacSeconds), peakResidentMiB());
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (cryptoBenchLargeFileRan) {
        compareWithOpenssl();
    }
    return 0;
}
