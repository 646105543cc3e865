// Throughput of the file content hash tree on a 256 MiB file (bytes/s), to
// compare with BM_Sha1OneShot of hash_bench and with sha1sum-reference.sh on
// the same amount of data. The file is written once into the temporary folder
// and read from the page cache after the first run.
//
//   BM_ContentHashTree   FileContentHashTree::compute on the file: one open,
//                        1 MiB reads, 65,536 block digests, 257 tree nodes.

#include <KorvanaSync/hashes/FileContentHashTree.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::int64_t fileSize = std::int64_t{256} << 20;

// A 256 MiB file of pseudo-random bytes, removed when the program ends.
class BenchFile {
public:
    BenchFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvana-content-hash-XXXXXX").string();
        const int descriptor = ::mkstemp(pattern.data());
        if (descriptor < 0) {
            std::abort();
        }
        ::close(descriptor);
        path_ = pattern;
        std::ofstream stream(path_, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(std::size_t{1} << 20);
        std::uint32_t state = 0x9e3779b9U;
        for (std::int64_t written = 0; written < fileSize; written += static_cast<std::int64_t>(chunk.size())) {
            for (auto& byte : chunk) {
                state = state * 1664525U + 1013904223U;
                byte = static_cast<char>(state >> 24);
            }
            stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    BenchFile(const BenchFile&) = delete;
    BenchFile& operator=(const BenchFile&) = delete;
    ~BenchFile()
    {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const BenchFile& benchFile()
{
    static const BenchFile file;
    return file;
}

void BM_ContentHashTree(benchmark::State& state)
{
    const auto& path = benchFile().path();
    const korvana::sync::ItemIdentifier identifier("bench");
    for (auto _ : state) {
        auto tree = korvana::sync::FileContentHashTree::compute(identifier, path);
        if (!tree) {
            state.SkipWithError(tree.error().description().c_str());
            break;
        }
        benchmark::DoNotOptimize(tree->topLevelHash().string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fileSize);
}
BENCHMARK(BM_ContentHashTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
