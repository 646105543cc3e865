// Ranged reads of a large encrypted file through the business layer
// (`KorvanaFile::stream`: the block range of each read fetched with one
// "Range" request, its blocks decrypted in memory as they arrive) against the
// service emulator over loopback TLS, timed against curl fetching the same
// encrypted byte ranges from the same emulator, one after another over one
// connection.
//
// The file is encrypted with the real crypto implementation and stored once;
// each round reads it from start to end in ranges of the given size with
// both (the client first in odd rounds, curl first in even ones). A sample
// of the client's reads is compared with the plain file afterwards. The
// figures are the medians over the rounds.
//
//   KORVANA_CRYPTO_STREAM_BENCH_MIB        file size in MiB (default 1024)
//   KORVANA_CRYPTO_STREAM_BENCH_RANGE_KIB  read size in KiB (default 1024)
//   KORVANA_CRYPTO_STREAM_BENCH_ROUNDS     rounds (default 3)
//   KORVANA_CRYPTO_STREAM_BENCH_ONLY       "client", "curl" or "fetch": only that one runs in each
//                                          round (for a profiler or `perf stat`; no ratios then)
//   KORVANA_REST_BENCH_TMP                 folder for the temporary files (default: the system's)

#include "support/RestBenchSupport.h"

#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace business = korvana::business;
namespace crypto = korvana::crypto;
namespace fs = std::filesystem;
using namespace korvana::bench;

// Writes a random plain file, encrypts a copy, uploads the copy with curl and builds a file item
// by hand around the stored identifier. `run` then times the item's reads against one curl process
// a round, and times the facade's downloads and the decryption separately, so that the client's
// time can be split up. The setup order matters: the key, the encrypted size and the identifier
// feed the item, the byte ranges and the decryption. This thread runs the main run loop while it
// waits for answers, except for the metadata request, which blocks on a future.
constexpr double mebibyte = 1024.0 * 1024.0;

// Returns fewer bytes than asked when the range passes the end of the file, because the buffer is
// cut to what was really read. The comparison at the end of `run` relies on this for a short last
// range. A file that cannot be opened gives an empty vector, not an exception.
std::vector<std::uint8_t> readRange(const fs::path& path, std::uint64_t offset, std::uint64_t size)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

/// Reads `size` plain bytes at `offset` through the file and waits on the
/// main run loop, where the answer is delivered.
business::StreamResponse streamRange(const business::KorvanaFile& file, std::uint64_t offset, std::uint64_t size)
{
    std::optional<korvana::common::Result<business::StreamResponse, business::BusinessError>> answer;
    file.stream(offset, size, [&](auto result) { answer = std::move(result); });
    if (!korvana::platform::RunLoop::main().runUntil([&] { return answer.has_value(); }, std::chrono::minutes(2))) {
        throw std::runtime_error(fmt::format("the read at {} did not end", offset));
    }
    // Two layers are unwrapped here: the optional says that the handler ran, the result inside it
    // says whether the read succeeded.
    if (!*answer) {
        throw std::runtime_error(fmt::format("the read at {} failed: {}", offset, answer->error().description()));
    }
    return std::move(**answer);
}

int run()
{
    // The number is widened to 64 bits before the shift: 1024 MiB becomes 1,073,741,824 bytes, and
    // sizes of 4 GiB and more do not wrap.
    const std::uint64_t size = std::uint64_t{environmentNumber("KORVANA_CRYPTO_STREAM_BENCH_MIB", 1024)} << 20;
    const std::uint64_t rangeSize = std::uint64_t{environmentNumber("KORVANA_CRYPTO_STREAM_BENCH_RANGE_KIB", 1024)}
                                    << 10;
    const std::size_t rounds = environmentNumber("KORVANA_CRYPTO_STREAM_BENCH_ROUNDS", 3);
    const double mib = static_cast<double>(size) / mebibyte;
    // Rounds up, so that a remainder gets a read of its own. 10 MiB in ranges of 3 MiB gives 4
    // reads, the last one starting at 9 MiB with only 1 MiB left to deliver.
    const std::uint64_t reads = (size + rangeSize - 1) / rangeSize;

    fmt::print("encrypted stream reads: {:.0f} MiB in {} reads of {} KiB over loopback TLS, {} rounds; "
               "client (fetch and decrypt) vs curl (fetch the same encrypted ranges)\n",
               mib, reads, rangeSize >> 10, rounds);

    // The process id in the name keeps two runs at the same time out of each other's files.
    BenchFolder folder(temporaryRoot() / fmt::format("korvana-crypto-stream-bench-{}", ::getpid()));
    const fs::path plainPath = folder.path / "plain.bin";
    const fs::path encryptedPath = folder.path / "encrypted.bin";
    auto started = Clock::now();
    writeRandomFile(plainPath, size);
    // The encryption works on the file at the path it is given, so it gets a copy. The plain file
    // must stay as it is for the comparison after the rounds.
    fs::copy_file(plainPath, encryptedPath);

    auto manager = std::make_shared<crypto::KvCryptoManager>();
    auto pair = manager->keyPairType()->generate();
    if (!pair) {
        throw std::runtime_error("no key pair: " + pair.error().description());
    }
    auto root = (*pair)->newRootDirectory("Vault", "bench");
    if (!root) {
        throw std::runtime_error("no top-level directory: " + root.error().description());
    }
    // The file information is made with the top-level directory's key. Its own key encrypts the
    // content below, and its encrypted name and crypto information later go into the item, so all
    // of them must come from this one object.
    auto fileInfo = manager->newFileInfo("film.mp4", *(*root)->key());
    if (!fileInfo) {
        throw std::runtime_error("no file information: " + fileInfo.error().description());
    }
    std::optional<korvana::common::Result<void, crypto::CryptoError>> encrypted;
    // Failure can show up in two places: the returned value tells whether the work started, the
    // handler tells how it ended.
    if (auto began = manager->encryptFile(encryptedPath, (*fileInfo)->key(),
                                          business::KorvanaCryptoHelper::standardChunkSize, nullptr,
                                          [&](auto outcome) { encrypted = std::move(outcome); });
        !began) {
        throw std::runtime_error("the encryption did not start: " + began.error().description());
    }
    korvana::platform::RunLoop::main().runUntil([&] { return encrypted.has_value(); }, std::chrono::minutes(10));
    // The empty optional covers the time limit of the wait above, whose own return value is not
    // looked at.
    if (!encrypted || !*encrypted) {
        throw std::runtime_error("the encryption failed");
    }
    // Must be read after the encryption has ended. The range calculation, the decryption and the
    // item's metadata all take this stored size, not the plain one.
    const std::uint64_t encryptedSize = fs::file_size(encryptedPath);
    fmt::print("wrote and encrypted {:.0f} MiB ({} bytes stored) in {:.1f} s\n", mib, encryptedSize,
               std::chrono::duration<double>(Clock::now() - started).count());

    EmulatorProcess emulator(KORVANA_EMULATOR_PROGRAM);
    fmt::print("emulator at {}\n", emulator.baseURL);
    // Declared after the emulator, so it is destroyed before it and the server process outlives
    // its client.
    ClientAgainstEmulator client(emulator);
    const std::vector<std::string> curlCommon = curlOptions(emulator);
    {
        std::vector<std::string> upload = curlCommon;
        // The -T option has to stay last, since the path appended next is its argument. It would
        // make curl send a PUT, which is why POST is named explicitly.
        for (const auto& more : {"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T"}) {
            upload.emplace_back(more);
        }
        upload.push_back(encryptedPath.string());
        // The directory is the root, percent-encoded, so the stored file is found below as
        // "/film.bin".
        upload.push_back(emulator.baseURL + "/file?dir=%2F&name=film.bin&on_exist=override");
        runCurl(upload);
    }

    // An aliasing pointer with an empty owner: it points at the shared manager but counts no
    // references and never deletes it.
    auto restManager = std::shared_ptr<korvana::api::KorvanaManagerProtocol>(std::shared_ptr<void>(),
                                                                           &korvana::api::KorvanaManager::shared());
    auto facade = std::make_shared<business::OnlineAPIFacade>(restManager);
    std::promise<std::string> found;
    // The answer is delivered on a separate queue because this thread blocks on the future. On the
    // main queue it would wait for a run loop that nobody is running.
    facade->metadata(business::APIFacadeCommonParameter{{{"path", "/film.bin"}},
                                                        korvana::platform::DispatchQueue::create("bench.meta")},
                     [&found](business::BusinessResult<korvana::api::JSONObject> answer) {
                         // A failed request and an answer without "id" both become an empty
                         // string, so the one check below catches either.
                         found.set_value(answer ? answer->value("id", std::string()) : std::string());
                     });
    const std::string fileId = found.get_future().get();
    if (fileId.empty()) {
        throw std::runtime_error("the stored file has no identifier");
    }

    // Takes the same crypto manager that encrypted the file and the same facade that the item and
    // the fetch-only measurement use.
    auto cryptoHelper =
        std::make_shared<business::KorvanaCryptoHelper>(manager, facade, business::KvCryptoConfig::standard);
    auto services = std::make_shared<business::ItemServices>();
    services->apiFacade = facade;
    services->cryptoHelper = cryptoHelper;
    business::ItemContext context;
    context.services = services;
    auto metaData = business::KorvanaMetaData::directoryDefault();
    // The item carries the encrypted size, as a listing of the stored file would report it; the
    // plain size is used only for counting what arrives.
    metaData.size = static_cast<std::int64_t>(encryptedSize);
    const auto file = business::KorvanaFile::make(business::ItemIdentifier{fileId}, nullptr, (*fileInfo)->encryptedName(),
                                                  "video/mp4", metaData, context);
    file->setCryptoItemInfo((*fileInfo)->cryptoItemInfo());

    // curl fetches the encrypted byte ranges the client asks for, one after
    // another in one process (one connection).
    std::vector<std::string> curlArgs;
    std::uint64_t fetched = 0;
    for (std::uint64_t index = 0; index < reads; ++index) {
        // Turns a plain range into the encrypted byte range that covers it. `ChunkOffset` takes
        // the size first and the offset second. The last range asks for the full size too, even
        // where less is left.
        const auto range = cryptoHelper->downloadRange(crypto::ChunkOffset(rangeSize, index * rangeSize), encryptedSize);
        if (!range) {
            throw std::runtime_error("no range: " + range.error().description());
        }
        if (index > 0) {
            // Separates the requests: options before it do not carry over to the next URL, so the
            // common ones are repeated for each range. The first request needs no separator.
            curlArgs.emplace_back("--next");
        }
        curlArgs.insert(curlArgs.end(), curlCommon.begin(), curlCommon.end());
        curlArgs.insert(curlArgs.end(), {"-r", fmt::format("{}-{}", range->lowerBound, range->upperBound), "-o",
                                         "/dev/null", emulator.baseURL + "/file?pid=" + fileId});
        // Both bounds are inclusive, so a range of 0-99 counts as 100 bytes.
        fetched += range->upperBound - range->lowerBound + 1;
    }
    fmt::print("each round fetches {:.1f} MiB of encrypted blocks\n", static_cast<double>(fetched) / mebibyte);

    // The same encrypted ranges through the facade alone, without the
    // decryption: what of the client's time is the REST client's.
    std::vector<korvana::api::HeaderFields> rangeHeaders;
    for (std::uint64_t index = 0; index < reads; ++index) {
        // Not checked again: the loop above has already thrown if one of these same ranges could
        // not be calculated.
        const auto range = cryptoHelper->downloadRange(crypto::ChunkOffset(rangeSize, index * rangeSize), encryptedSize);
        rangeHeaders.push_back({{"Range", fmt::format("bytes={}-{}", range->lowerBound, range->upperBound)}});
    }
    auto fetchOnly = [&] {
        const double cpu = processCpuSeconds();
        const auto begun = Clock::now();
        for (const auto& headers : rangeHeaders) {
            std::optional<business::BusinessResult<korvana::api::Bytes>> answer;
            // Sends one request at a time and waits for it, as the client's reads do. The answer
            // goes to the main queue because this thread runs the main loop meanwhile.
            facade->downloadFile(business::APIFacadeCommonParameter{{{"pid", fileId}},
                                                                    korvana::platform::DispatchQueue::main()},
                                 headers, nullptr, [&](auto result) { answer = std::move(result); });
            korvana::platform::RunLoop::main().runUntil([&] { return answer.has_value(); }, std::chrono::minutes(2));
            if (!answer || !*answer) {
                throw std::runtime_error("a ranged download failed");
            }
        }
        const std::chrono::duration<double> elapsed = Clock::now() - begun;
        return Timing{elapsed.count(), processCpuSeconds() - cpu};
    };

    // The decryption alone, of the first ranges held in memory.
    auto decryptOnly = [&] {
        // At most 64 ranges are held in memory, about 64 MiB at the default read size, however
        // large the file is.
        const std::uint64_t sample = std::min<std::uint64_t>(reads, 64);
        std::vector<std::vector<std::uint8_t>> blocks;
        for (std::uint64_t index = 0; index < sample; ++index) {
            const auto range =
                cryptoHelper->downloadRange(crypto::ChunkOffset(rangeSize, index * rangeSize), encryptedSize);
            // All blocks are read before the clock starts, so that disk time stays out of the
            // figure.
            blocks.push_back(readRange(encryptedPath, range->lowerBound, range->upperBound - range->lowerBound + 1));
        }
        const auto key = (*fileInfo)->key();
        const auto begun = Clock::now();
        for (std::uint64_t index = 0; index < sample; ++index) {
            if (!cryptoHelper->decrypt(blocks[index], crypto::ChunkOffset(rangeSize, index * rangeSize), encryptedSize,
                                       *key)) {
                throw std::runtime_error("a decryption failed");
            }
        }
        // The mean time of one read, which the report multiplies by the number of reads.
        return std::chrono::duration<double>(Clock::now() - begun).count() / static_cast<double>(sample);
    };
    const double decryptSeconds = decryptOnly();

    std::vector<Timing> byClient, byCurl, byFacade;
    auto readWithClient = [&] {
        const double cpu = processCpuSeconds();
        const auto begun = Clock::now();
        std::uint64_t delivered = 0;
        for (std::uint64_t index = 0; index < reads; ++index) {
            delivered += streamRange(*file, index * rangeSize, rangeSize).data.size();
        }
        const std::chrono::duration<double> elapsed = Clock::now() - begun;
        // A short last read is normal, so only the sum is checked: 3 + 3 + 3 + 1 MiB for a 10 MiB
        // file. The contents are compared later, outside the timed part.
        if (delivered != size) {
            throw std::runtime_error(fmt::format("the client read {} of {} bytes", delivered, size));
        }
        byClient.push_back({elapsed.count(), processCpuSeconds() - cpu});
    };
    auto readWithCurl = [&] { byCurl.push_back(runCurl(curlArgs).timing); };
    // A variable that is set but empty counts as not set and leads to the full comparison.
    if (const char* only = std::getenv("KORVANA_CRYPTO_STREAM_BENCH_ONLY"); only != nullptr && *only != '\0') {
        const std::string what = only;
        for (std::size_t round = 1; round <= rounds; ++round) {
            Timing timing;
            if (what == "client") {
                readWithClient();
                timing = byClient.back();
            } else if (what == "curl") {
                readWithCurl();
                timing = byCurl.back();
            } else if (what == "fetch") {
                byFacade.push_back(fetchOnly());
                timing = byFacade.back();
            } else {
                throw std::runtime_error("KORVANA_CRYPTO_STREAM_BENCH_ONLY is client, curl or fetch, not " + what);
            }
            fmt::print("round {}: {} {:.2f} s, CPU {:.2f} s\n", round, what, timing.seconds, timing.cpu);
        }
        // Leaves before the content comparison and the medians; in this mode the client's reads
        // are checked for their total length only.
        return 0;
    }
    for (std::size_t round = 1; round <= rounds; ++round) {
        // Swapping the order keeps one side from always running second, on a machine the other has
        // just warmed up.
        if (round % 2 == 1) {
            readWithClient();
            readWithCurl();
        } else {
            readWithCurl();
            readWithClient();
        }
        byFacade.push_back(fetchOnly());
        fmt::print("round {}: client {:.2f} s, curl {:.2f} s, facade fetch only {:.2f} s\n", round,
                   byClient.back().seconds, byCurl.back().seconds, byFacade.back().seconds);
    }

    // A sample of reads, the last one included, against the plain file.
    for (std::uint64_t index = 0; index < reads; index += std::max<std::uint64_t>(1, reads / 16)) {
        // The step is a sixteenth of the reads but at least 1, since 0 would never end the loop:
        // 1024 reads are sampled every 64th, 10 reads one by one. The last read is repeated with
        // each sample.
        for (const auto at : {index, reads - 1}) {
            if (streamRange(*file, at * rangeSize, rangeSize).data != readRange(plainPath, at * rangeSize, rangeSize)) {
                throw std::runtime_error(fmt::format("the read at {} differs from the plain file", at * rangeSize));
            }
        }
    }

    // Each median is taken on its own, so the seconds and the CPU time shown together may come
    // from different rounds.
    const double clientSeconds = median(byClient, &Timing::seconds);
    const double curlSeconds = median(byCurl, &Timing::seconds);
    // Above 1 means that the client was faster: curl at 2.0 s and the client at 2.5 s give 0.80x.
    // The verdict is only printed and does not change the exit status.
    const double speed = curlSeconds / clientSeconds;
    fmt::print("medians over {} rounds: client {:.2f} s ({:.1f} MiB/s plain), curl {:.2f} s; client speed {:.2f}x "
               "curl's ({}); CPU client {:.2f} s, curl {:.2f} s\n",
               rounds, clientSeconds, mib / clientSeconds, curlSeconds, speed,
               speed >= 0.8 ? "meets 0.8x" : "below 0.8x", median(byClient, &Timing::cpu),
               median(byCurl, &Timing::cpu));
    fmt::print("the same ranges fetched through the facade without decryption: {:.2f} s ({:.2f}x curl's speed), "
               "CPU {:.2f} s\n",
               median(byFacade, &Timing::seconds), curlSeconds / median(byFacade, &Timing::seconds),
               median(byFacade, &Timing::cpu));
    // The total is an estimate from the sample: 2 ms per read over 1024 reads gives about 2.05 s.
    fmt::print("the decryption alone: {:.2f} ms per read, {:.2f} s for all {} reads\n", decryptSeconds * 1000.0,
               decryptSeconds * static_cast<double>(reads), reads);
    // The peak covers the whole process up to here, including the encryption and the blocks held
    // for the decryption sample.
    fmt::print("client peak (VmHWM) {:.1f} MiB\n", static_cast<double>(statusKiB("VmHWM")) / 1024.0);
    return 0;
}

} // namespace

int main()
{
    return korvana::bench::runReportingFailure("crypto_stream_bench", run);
}
