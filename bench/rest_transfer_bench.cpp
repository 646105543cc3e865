// Upload and download of a large file through the REST client against the
// service emulator over loopback TLS, timed against the curl command line
// doing the same transfers against the same emulator in the same run, and the
// client process's peak resident memory.
//
// The emulator runs as a child process, so the memory figures are the
// client's alone. Each round uploads with both, then downloads with both
// (the client first in odd rounds, curl first in even ones), after writing
// out dirty pages; the figures are the medians over the rounds.
//
//   KORVANA_REST_BENCH_MIB     file size in MiB (default 1024)
//   KORVANA_REST_BENCH_ROUNDS  rounds (default 3)
//   KORVANA_REST_BENCH_TMP     folder for the temporary files (default: the system's)

#include "support/RestBenchSupport.h"

#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaUploaderUtils.h>
#include <KorvanaAPI/RequestBuilders.h>
#include <KorvanaAPI/UploadModels.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace api = korvana::api;
namespace fs = std::filesystem;
using namespace korvana::bench;

constexpr double mebibyte = 1024.0 * 1024.0;

// Peak and current resident memory of this process. The kernel counts both in KiB, so 2048 KiB
// prints as 2.0 MiB.
std::string memoryLine()
{
    return fmt::format("VmHWM {:.1f} MiB, VmRSS {:.1f} MiB", static_cast<double>(statusKiB("VmHWM")) / 1024.0,
                       static_cast<double>(statusKiB("VmRSS")) / 1024.0);
}

/// Whether two files hold the same bytes.
bool sameContent(const fs::path& a, const fs::path& b)
{
    // If either file cannot be opened, the loop is not entered and that stream has no eof set, so
    // the files count as different.
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(256U << 10);
    std::vector<char> y(256U << 10);
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        // The last block is usually short, so only the bytes just read are compared. Files of
        // different length differ in count at the block where the shorter one ends. The counts are
        // checked first, so std::equal does not reach bytes left in y by an earlier block.
        if (left.gcount() != right.gcount() ||
            !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) {
            return false;
        }
    }
    // Both streams must have stopped at the end of their file. One that failed for another reason
    // has no eof set, and the result is then false.
    return left.eof() && right.eof();
}

// Describes one upload by its path: data() is empty and url() names the file, so the caller hands
// over no content in memory, which matters for the memory figures. The file name doubles as the
// identifier, and "override" lets every round upload the same name again.
struct BenchUploadFile : api::FileUploadInfoProtocol {
    fs::path path;
    std::string fileName;
    std::optional<api::Bytes> data() const override { return std::nullopt; }
    std::optional<api::FileURL> url() const override { return path; }
    std::optional<api::Date> modificationDate() const override { return std::nullopt; }
    std::optional<api::Date> parentModificationDate() const override { return std::nullopt; }
    std::string name() const override { return fileName; }
    std::string identifier() const override { return fileName; }
    std::optional<std::string> onExist() const override { return "override"; }
    api::AccessTokenScope accessTokenScope() const override { return api::AccessTokenScope::userSpace(); }
};

// Times one upload into the root folder, from the call until the completion delivers its result.
// The elapsed time is taken before the result is looked at, and a failure throws, so a failed
// upload does not enter the medians.
Timing clientUpload(const fs::path& source, const std::string& name)
{
    BenchUploadFile file;
    file.path = source;
    file.fileName = name;
    Waiter<api::JSONObject> waiter;
    // CPU time is read outside the wall-clock span at both ends, so the reading itself does not
    // lengthen the elapsed time.
    const double cpu = processCpuSeconds();
    const auto started = Clock::now();
    api::KorvanaUploaderUtils::prepareUploadFile({{"dir", "/"}}, file, api::HTTPMethod::POST, nullptr,
                                                 waiter.completion());
    auto result = waiter.wait();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (!result) {
        throw std::runtime_error("client upload failed: " + result.error().description());
    }
    return {elapsed.count(), processCpuSeconds() - cpu};
}

// Fetches a file from the root folder, so a clientUpload under the same name has to come first.
// Endpoint, parameters and completion are set up before the clock starts; build() and perform()
// fall inside the timed span.
Timing clientDownload(const std::string& name, const fs::path& destination)
{
    Waiter<api::FileURL> waiter;
    auto download = api::Endpoint(api::Endpoint::Case::file).downloadRequest<api::FileURL>();
    download->addParameters({{"path", "/" + name}}).addUrl(destination).addCompletion(waiter.completion());
    const double cpu = processCpuSeconds();
    const auto started = Clock::now();
    download->build()->perform();
    auto result = waiter.wait();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (!result) {
        throw std::runtime_error("client download failed: " + result.error().description());
    }
    return {elapsed.count(), processCpuSeconds() - cpu};
}

// Returns 0 once all rounds are done, whatever the speed ratios turn out to be. A failed client
// transfer or a differing copy throws instead.
int run()
{
    // The shift by 20 turns MiB into bytes: the default 1024 becomes 1073741824. Widening to 64
    // bits comes before the shift, so large sizes do not depend on the width of std::size_t.
    const std::uint64_t size = std::uint64_t{environmentNumber("KORVANA_REST_BENCH_MIB", 1024)} << 20;
    const std::size_t rounds = environmentNumber("KORVANA_REST_BENCH_ROUNDS", 3);
    const double mib = static_cast<double>(size) / mebibyte;

    fmt::print("REST transfer: {:.0f} MiB over loopback TLS, {} rounds; client vs curl against the same emulator\n",
               mib, rounds);
    fmt::print("client memory at start: {}\n", memoryLine());

    // The process id in the name keeps two runs at the same time apart. Declared before the
    // emulator and the client, the folder object is destroyed after both.
    BenchFolder folder(temporaryRoot() / fmt::format("korvana-rest-bench-{}", ::getpid()));
    const fs::path source = folder.path / "source.bin";
    auto started = Clock::now();
    writeRandomFile(source, size);
    fmt::print("wrote {} in {:.1f} s\n", source.string(),
               std::chrono::duration<double>(Clock::now() - started).count());

    EmulatorProcess emulator(KORVANA_EMULATOR_PROGRAM);
    fmt::print("emulator at {}\n", emulator.baseURL);

    // The client against the emulator, after a small warm-up call.
    ClientAgainstEmulator client(emulator);
    const std::vector<std::string> curlCommon = curlOptions(emulator);
    // Works on a copy of the common options, so the arguments of one transfer do not carry over
    // into the next.
    auto curlArgs = [&](std::vector<std::string> more) {
        std::vector<std::string> args = curlCommon;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    fmt::print("client memory before the transfers: {}\n", memoryLine());

    std::vector<Timing> clientUp, curlUp, clientDown, curlDown;
    long curlUpRSS = 0;
    long curlDownRSS = 0;
    std::map<std::string, long> peakAfter;
    const fs::path clientCopy = folder.path / "client-download.bin";
    const fs::path curlCopy = folder.path / "curl-download.bin";
    auto uploadWithClient = [&] {
        settle();
        clientUp.push_back(clientUpload(source, "client.bin"));
        // Overwritten in each round. VmHWM is a high-water mark, so the value printed at the end
        // covers everything the process did up to its last upload, not that upload alone.
        peakAfter["upload"] = statusKiB("VmHWM");
    };
    // curl streams the file with -T, as the client does; --data-binary @file
    // would read all of it into memory before sending.
    auto uploadWithCurl = [&] {
        settle();
        // The response body is discarded. The encoded "/" in dir puts curl.bin in the same folder
        // as client.bin, and the separate names keep either side from replacing the other's file.
        const auto run = runCurl(curlArgs({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T",
                                           source.string(), "-o", "/dev/null",
                                           emulator.baseURL + "/file?dir=%2F&name=curl.bin&on_exist=override"}));
        curlUp.push_back(run.timing);
        // For curl the largest peak over the rounds is kept, not a median as for the times.
        curlUpRSS = std::max(curlUpRSS, run.maxResidentKiB);
    };
    auto downloadWithClient = [&] {
        settle();
        // Each side downloads the file it uploaded itself, so comparing the copies with the source
        // checks both directions of each side.
        clientDown.push_back(clientDownload("client.bin", clientCopy));
        peakAfter["download"] = statusKiB("VmHWM");
    };
    auto downloadWithCurl = [&] {
        settle();
        const auto run = runCurl(curlArgs({"-o", curlCopy.string(), emulator.baseURL + "/file?path=%2Fcurl.bin"}));
        curlDown.push_back(run.timing);
        curlDownRSS = std::max(curlDownRSS, run.maxResidentKiB);
    };
    for (std::size_t round = 1; round <= rounds; ++round) {
        // Odd rounds start with the client, even rounds with curl, so that
        // neither side always follows the other's writes.
        if (round % 2 == 1) {
            // In both orders the uploads come before the downloads; in the first round the
            // downloads have nothing to fetch otherwise.
            uploadWithClient();
            uploadWithCurl();
            downloadWithClient();
            downloadWithCurl();
        } else {
            uploadWithCurl();
            uploadWithClient();
            downloadWithCurl();
            downloadWithClient();
        }
        if (round == 1) {
            // Reads the whole source twice, but outside the timed calls. A mismatch ends the run
            // before any median is printed.
            if (!sameContent(source, clientCopy) || !sameContent(source, curlCopy)) {
                throw std::runtime_error("a downloaded file differs from the uploaded one");
            }
        }
        // Without the old copies, the next round's downloads again start with no file at the
        // destination, and the disk gets back twice the file size.
        fs::remove(clientCopy);
        fs::remove(curlCopy);
        fmt::print("round {}: upload client {:.2f} s, curl {:.2f} s; download client {:.2f} s, curl {:.2f} s\n",
                   round, clientUp.back().seconds, curlUp.back().seconds, clientDown.back().seconds,
                   curlDown.back().seconds);
    }

    auto report = [&](const char* what, const std::vector<Timing>& byClient, const std::vector<Timing>& byCurl) {
        // The ratio is client time over curl time, so above 1 the client is slower. For 1024 MiB,
        // medians of 2.5 s and 2.0 s give 409.6 and 512.0 MiB/s, a ratio of 1.25x and the words
        // "over 1.2x". The limit changes only the wording.
        const double a = median(byClient, &Timing::seconds);
        const double b = median(byCurl, &Timing::seconds);
        const double ratio = a / b;
        // The fastest run of each side gives a second ratio, which a single slow round does not
        // move as long as another round was faster.
        auto best = [](const std::vector<Timing>& timings) {
            return std::min_element(timings.begin(), timings.end(), [](const Timing& x, const Timing& y) {
                       return x.seconds < y.seconds;
                   })->seconds;
        };
        fmt::print("{:<8} client {:7.1f} MiB/s  curl {:7.1f} MiB/s  client/curl time {:.2f}x ({}; best runs {:.2f}x); "
                   "CPU client {:.2f} s, curl {:.2f} s\n",
                   what, mib / a, mib / b, ratio, ratio <= 1.2 ? "within 1.2x" : "over 1.2x",
                   best(byClient) / best(byCurl), median(byClient, &Timing::cpu), median(byCurl, &Timing::cpu));
    };
    fmt::print("medians over {} rounds:\n", rounds);
    report("upload", clientUp, curlUp);
    report("download", clientDown, curlDown);
    fmt::print("client peak (VmHWM) after the uploads: {:.1f} MiB, after the downloads: {:.1f} MiB\n",
               static_cast<double>(peakAfter["upload"]) / 1024.0, static_cast<double>(peakAfter["download"]) / 1024.0);
    fmt::print("client memory at the end: {}\n", memoryLine());
    fmt::print("curl peak RSS: upload {:.1f} MiB, download {:.1f} MiB\n", static_cast<double>(curlUpRSS) / 1024.0,
               static_cast<double>(curlDownRSS) / 1024.0);
    return 0;
}

} // namespace

int main()
{
    return korvana::bench::runReportingFailure("rest_transfer_bench", run);
}
