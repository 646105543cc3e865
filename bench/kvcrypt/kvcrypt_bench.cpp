// The encryption library's throughput against OpenSSL's command line.
//
//   kvcrypt_bench data [MIB]   MIB (1024) of random bytes encrypted and then
//                              decrypted through the library's write and read
//                              planners, file to file in 1 MiB steps, against
//                              `openssl enc -aes-256-ctr` and that plus
//                              `openssl dgst -sha256 -hmac` on the same file;
//                              wall times, ratios, peak memory of this process
//   kvcrypt_bench names [N]    N (10000) names of 20 to 60 bytes decrypted
//                              under one directory key, on one core
//   kvcrypt_bench import       a password-protected key-pair import (scrypt)
//   kvcrypt_bench blocks [MIB] MIB (256) of data blocks in memory: 1 MiB
//                              ranges decrypted through the read planner whole
//                              and in pieces of 4 blocks (what a ranged
//                              download hands on at a time), streamed 1 MiB
//                              ranges fed in 16 KiB pieces off the block
//                              borders, and encrypted
//                              through the write planner; next to them
//                              OpenSSL's SHA-256, HMAC-SHA-256 and
//                              AES-256-CTR on messages of one block; MiB/s of
//                              this thread's CPU time, best of five runs
//
// The temporary files live in $TMPDIR (or /tmp) and are removed afterwards.
#include <kvcrypt/kvcrypt.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kernel keeps a high-water mark over the life of the process, in KiB on Linux, so the value
// never falls again. RUSAGE_SELF leaves out child processes, so the openssl and cmp runs do not
// count.
long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Two lower-case digits per byte, so 32 bytes become the 64 digits that openssl takes as an
// AES-256 key. The buffer has a third place for the terminating zero that snprintf writes.
std::string hex(const uint8_t* data, size_t length)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// Returns true on success, so calls can be chained with `!check(a) || !check(b)`: the second runs
// only if the first succeeded, which matters where it uses a plan the first one filled in.
bool check(int32_t rc, const char* what)
{
    if (rc != KVCRYPT_OK) {
        std::fprintf(stderr, "%s: %d %s\n", what, rc, kvcrypt_strerror(rc));
        return false;
    }
    return true;
}

// The wall time includes starting the shell and the program. A non-zero exit status is reported on
// stderr, and the time is returned in either case.
double runCommand(const std::string& command)
{
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    }
    return secondsSince(start);
}

// The exit status follows the round trip: 0 only if the decrypted file equals the plain one,
// however the timings turn out.
int data(uint64_t mib)
{
    // The process id in the name keeps runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("kvcrypt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto plainPath = dir / "plain";
    const auto cryptPath = dir / "crypt";
    const auto backPath = dir / "back";
    const uint64_t size = mib << 20;
    {
        std::ofstream out(plainPath, std::ios::binary);
        // The fixed seed gives the same bytes on every run, so the runs stay comparable.
        std::mt19937_64 random(1);
        // 2^17 words of 8 bytes are 1 MiB, and the size is a whole number of MiB, so the loop
        // below ends exactly on it without a partial chunk.
        std::vector<uint64_t> chunk(1 << 17);
        for (uint64_t written = 0; written < size; written += chunk.size() * 8) {
            for (auto& word : chunk) {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
        }
    }
    kvcrypt_key key;
    if (!check(kvcrypt_generate_key(&key), "key")) {
        return 1;
    }
    // 258 plain blocks (just under 1 MiB) a step, so that every step starts
    // on a block boundary and no head is read back.
    const uint64_t plainStep = 258 * KVCRYPT_PLAIN_BLOCK_SIZE;
    // The two buffers swap roles between the passes: encrypting reads into `in` and writes from
    // `out`, decrypting reads into `out` and writes from `in`. Both hold 258 blocks, which keeps
    // the steps of the two passes aligned.
    std::vector<uint8_t> in(plainStep);
    std::vector<uint8_t> out(258 * KVCRYPT_CRYPT_BLOCK_SIZE);
    auto start = Clock::now();
    {
        std::FILE* src = std::fopen(plainPath.c_str(), "rb");
        std::FILE* dst = std::fopen(cryptPath.c_str(), "wb");
        // The size of the encrypted file so far. Each plan needs it to place its write, and the
        // plan's new size is carried into the next step, so the steps have to run in file order.
        uint64_t cryptSize = 0;
        for (uint64_t at = 0;; at += plainStep) {
            const size_t got = std::fread(in.data(), 1, in.size(), src);
            if (got == 0) {
                break;
            }
            kvcrypt_offsets_write plan;
            // Every write starts on a block border at the end of what is already there, so no
            // existing bytes are handed in before or after the new ones: hence the zero lengths
            // and null pointers.
            if (!check(kvcrypt_offsets_crypt_write(at, got, cryptSize, &plan), "plan")
                || !check(kvcrypt_enc_crypt_write(&key, got, in.data(), 0, nullptr, 0, nullptr, &plan,
                                                  plan.write_crypt_length, out.data()),
                          "encrypt")) {
                return 1;
            }
            std::fwrite(out.data(), 1, plan.write_crypt_length, dst);
            cryptSize = plan.new_crypt_size;
        }
        // Closing flushes the stdio buffers, so it has to come before the time is taken, and
        // before the decrypt pass asks for the size of the encrypted file.
        std::fclose(src);
        std::fclose(dst);
    }
    const double encryptSeconds = secondsSince(start);
    start = Clock::now();
    {
        std::FILE* src = std::fopen(cryptPath.c_str(), "rb");
        std::FILE* dst = std::fopen(backPath.c_str(), "wb");
        const uint64_t cryptSize = std::filesystem::file_size(cryptPath);
        // `at` counts plain bytes while the file is read in encrypted ones. They stay in step
        // because a full read is 258 encrypted blocks, which hold 258 plain blocks; only the last
        // read can be shorter, and the next one then ends the loop.
        for (uint64_t at = 0;; at += plainStep) {
            const size_t got = std::fread(out.data(), 1, out.size(), src);
            if (got == 0) {
                break;
            }
            uint64_t plainSize = 0;
            kvcrypt_fsize_crypt_to_plain(got, &plainSize);
            kvcrypt_offsets_read plan;
            if (!check(kvcrypt_offsets_crypt_read(at, plainSize, cryptSize, &plan), "plan")
                || !check(kvcrypt_dec_read(&key, got, out.data(), &plan, plainSize, in.data()), "decrypt")) {
                return 1;
            }
            std::fwrite(in.data(), 1, plainSize, dst);
        }
        std::fclose(src);
        std::fclose(dst);
    }
    const double decryptSeconds = secondsSince(start);
    // Taken before anything else is allocated for the comparison. It covers writing the plain file
    // and both passes, not the passes alone.
    const long peak = peakKiB();
    // cmp exits with 0 only for identical files, and -s keeps it silent. It runs after both
    // timings are taken.
    const bool same = std::system(("cmp -s '" + plainPath.string() + "' '" + backPath.string() + "'").c_str()) == 0;
    // openssl needs a key of 32 bytes and an IV of 16, and the bytes of the generated key serve
    // for both. Its output is never compared with the library's; only the time counts.
    const std::string k = hex(key.key_dat, 32);
    const std::string iv = hex(key.nonce_key, 16);
    const std::string enc = "openssl enc -aes-256-ctr -K " + k + " -iv " + iv + " -in '" + plainPath.string()
        + "' -out '" + (dir / "openssl").string() + "'";
    const double opensslEnc = runCommand(enc);
    const double opensslMac = runCommand("openssl dgst -sha256 -hmac " + k + " '" + plainPath.string()
                                         + "' > /dev/null");
    // Decimal gigabytes, unlike the binary MiB of the argument: 1024 MiB are 1.074 GB, so a pass
    // of 2 s prints 0.54 GB/s.
    const double gb = static_cast<double>(size) / 1e9;
    std::printf("data: %llu MiB, round trip %s\n", static_cast<unsigned long long>(mib), same ? "identical" : "DIFFERS");
    std::printf("  kvcrypt encrypt    %7.3f s  %5.2f GB/s\n", encryptSeconds, gb / encryptSeconds);
    std::printf("  kvcrypt decrypt    %7.3f s  %5.2f GB/s\n", decryptSeconds, gb / decryptSeconds);
    std::printf("  openssl enc        %7.3f s  %5.2f GB/s\n", opensslEnc, gb / opensslEnc);
    std::printf("  openssl enc + dgst %7.3f s\n", opensslEnc + opensslMac);
    // Ratios of times, so a value below 1 means the library was faster than the command.
    std::printf("  ratio encrypt/enc %.2f, decrypt/enc %.2f, encrypt/(enc+dgst) %.2f, decrypt/(enc+dgst) %.2f\n",
                encryptSeconds / opensslEnc, decryptSeconds / opensslEnc, encryptSeconds / (opensslEnc + opensslMac),
                decryptSeconds / (opensslEnc + opensslMac));
    std::printf("  peak resident memory of this process %ld KiB\n", peak);
    std::filesystem::remove_all(dir);
    return same ? 0 : 1;
}

// Counts the calling thread only: time spent waiting or in other processes is left out, and so
// would be work done on another thread.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// MiB/s of `bytes` per run of `work`, from the thread's CPU time, the best of
// five runs (the machine may be shared).
double bestRate(uint64_t bytes, const std::function<bool()>& work)
{
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const double start = threadCpuSeconds();
        if (!work()) {
            // One failed run voids the whole figure, which is then printed as 0; the work has
            // already reported its error through check.
            return 0;
        }
        // 256 MiB in 0.125 s of CPU time give 2048 MiB/s.
        best = std::max(best, static_cast<double>(bytes) / (1 << 20) / (threadCpuSeconds() - start));
    }
    return best;
}

int blocks(uint64_t mib)
{
    kvcrypt_key key;
    if (!check(kvcrypt_generate_key(&key), "key")) {
        return 1;
    }
    // Dividing first rounds down to whole encrypted blocks, so that the encrypted form, not the
    // plain one, comes to about `mib`. As every block is full, the loops below can address block n
    // at n times the block size in both buffers.
    const uint64_t plainSize = (mib << 20) / KVCRYPT_CRYPT_BLOCK_SIZE * KVCRYPT_PLAIN_BLOCK_SIZE;
    std::vector<uint8_t> plain(plainSize);
    std::mt19937_64 random(2);
    for (auto& byte : plain) {
        byte = static_cast<uint8_t>(random());
    }
    kvcrypt_offsets_write writePlan;
    // One plan for a single write at the start of an empty file. It is reused by all five runs,
    // each of which overwrites the same output.
    if (!check(kvcrypt_offsets_crypt_write(0, plainSize, 0, &writePlan), "plan")) {
        return 1;
    }
    std::vector<uint8_t> crypt(writePlan.write_crypt_length);
    std::vector<uint8_t> back(plainSize);
    const uint64_t cryptSize = crypt.size();
    // Has to come before the decrypting figures, as it fills the buffer they read from.
    const double encrypt = bestRate(plainSize, [&] {
        return check(kvcrypt_enc_crypt_write(&key, plainSize, plain.data(), 0, nullptr, 0, nullptr, &writePlan,
                                             crypt.size(), crypt.data()),
                     "encrypt");
    });
    // The read of the encrypted bytes from `at` on, at most `range` of them:
    // how many, the plain bytes they hold and where, and the read's plan.
    struct RangeRead {
        uint64_t length = 0;
        uint64_t plainLength = 0;
        uint64_t plainAt = 0;
        kvcrypt_offsets_read plan{};
    };
    // `at` must lie on an encrypted block border, since the plain position is derived by counting
    // whole blocks before it: 256 encrypted blocks in means 256 plain blocks in. The last range is
    // cut to what is left.
    const auto planRead = [&](uint64_t at, uint64_t range, RangeRead& read) {
        read.length = std::min(range, cryptSize - at);
        kvcrypt_fsize_crypt_to_plain(read.length, &read.plainLength);
        read.plainAt = at / KVCRYPT_CRYPT_BLOCK_SIZE * KVCRYPT_PLAIN_BLOCK_SIZE;
        return check(kvcrypt_offsets_crypt_read(read.plainAt, read.plainLength, cryptSize, &read.plan), "plan");
    };
    // Reads of `range` encrypted bytes each, from the file's start to its end.
    const auto decryptIn = [&](uint64_t range) {
        // `range` is captured by value because the parameter is gone by the time bestRate calls
        // the returned function. The rest are locals of the enclosing function and outlive it.
        return [&, range] {
            for (uint64_t at = 0; at < cryptSize; at += range) {
                RangeRead read;
                if (!planRead(at, range, read)
                    || !check(kvcrypt_dec_read(&key, read.length, crypt.data() + at, &read.plan, read.plainLength,
                                               back.data() + read.plainAt),
                              "decrypt")) {
                    return false;
                }
            }
            return true;
        };
    };
    const double decryptWhole = bestRate(plainSize, decryptIn(256 * KVCRYPT_CRYPT_BLOCK_SIZE));
    const double decryptPieces = bestRate(plainSize, decryptIn(4 * KVCRYPT_CRYPT_BLOCK_SIZE));
    // 1 MiB ranges through one stream each, fed as a TLS download hands them
    // on: a 300-byte piece and then 16 KiB records, so most blocks are cut.
    const double decryptStreamed = bestRate(plainSize, [&] {
        const uint64_t range = 256 * KVCRYPT_CRYPT_BLOCK_SIZE;
        for (uint64_t at = 0; at < cryptSize; at += range) {
            RangeRead read;
            kvcrypt_dec_stream* stream = nullptr;
            if (!planRead(at, range, read) || !check(kvcrypt_dec_stream_start(&key, &read.plan, &stream), "stream")) {
                return false;
            }
            uint64_t written = 0;
            bool good = true;
            for (uint64_t fed = 0; good && fed < read.length;) {
                // A range of 1,048,576 bytes is fed as 300, then 63 pieces of 16,384, then the
                // remaining 16,084. The short first piece shifts all later borders, to 300,
                // 16,684, 33,068 and so on.
                const uint64_t piece = std::min<uint64_t>(fed == 0 ? 300 : 16384, read.length - fed);
                // Goes in as the room left in the plain range and comes back as the bytes written
                // by this call, which need not match the piece fed.
                uint64_t size = read.plainLength - written;
                good = check(kvcrypt_dec_stream_update(stream, piece, crypt.data() + at + fed, &size,
                                                       back.data() + read.plainAt + written),
                             "decrypt");
                written += size;
                fed += piece;
            }
            // A failed update only ends the loop, so the stream is freed here on both outcomes
            // before the function returns.
            kvcrypt_dec_stream_free(stream);
            if (!good || written != read.plainLength) {
                return false;
            }
        }
        return true;
    });
    // Has to stay ahead of the AES figure below, which uses the same buffer for its output. What
    // is compared is the streamed pass, the last to write there.
    if (back != plain) {
        std::fprintf(stderr, "the decrypted blocks differ from the plain bytes\n");
        return 1;
    }
    // OpenSSL alone, one message per block, with reused contexts: what the
    // MAC and the cipher of a block cost at least through EVP.
    const uint64_t blockCount = plainSize / KVCRYPT_PLAIN_BLOCK_SIZE;
    uint8_t out[EVP_MAX_MD_SIZE];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const double sha = bestRate(plainSize, [&] {
        for (uint64_t block = 0; block < blockCount; ++block) {
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            EVP_DigestUpdate(md, plain.data() + block * KVCRYPT_PLAIN_BLOCK_SIZE, KVCRYPT_PLAIN_BLOCK_SIZE);
            EVP_DigestFinal_ex(md, out, nullptr);
        }
        return true;
    });
    EVP_MD_CTX_free(md);
    const double hmac = bestRate(plainSize, [&] {
        for (uint64_t block = 0; block < blockCount; ++block) {
            unsigned int length = 0;
            // The one-shot call sets up the key again for each message, so the figure includes
            // that cost for every block.
            HMAC(EVP_sha256(), key.key_mac, 32, plain.data() + block * KVCRYPT_PLAIN_BLOCK_SIZE,
                 KVCRYPT_PLAIN_BLOCK_SIZE, out, &length);
        }
        return true;
    });
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    // Sets the cipher and expands the key once. The loop then passes null for both and changes
    // only the IV, so the figure holds no key setup.
    EVP_EncryptInit_ex2(cipher, EVP_aes_256_ctr(), key.key_dat, nullptr, nullptr);
    const double aes = bestRate(plainSize, [&] {
        for (uint64_t block = 0; block < blockCount; ++block) {
            int length = 0;
            // The first 16 bytes of each encrypted block serve as the IV, which gives each message
            // its own. Counter mode has no padding, so the update yields all bytes and no final
            // call is needed.
            EVP_EncryptInit_ex2(cipher, nullptr, nullptr, crypt.data() + block * KVCRYPT_CRYPT_BLOCK_SIZE, nullptr);
            EVP_EncryptUpdate(cipher, back.data() + block * KVCRYPT_PLAIN_BLOCK_SIZE, &length,
                              plain.data() + block * KVCRYPT_PLAIN_BLOCK_SIZE, KVCRYPT_PLAIN_BLOCK_SIZE);
        }
        return true;
    });
    EVP_CIPHER_CTX_free(cipher);
    std::printf("blocks: %llu MiB in memory, MiB/s of plain bytes per CPU second (best of 5)\n",
                static_cast<unsigned long long>(mib));
    std::printf("  kvcrypt decrypt, 1 MiB reads        %7.0f\n", decryptWhole);
    std::printf("  kvcrypt decrypt, 4-block pieces     %7.0f\n", decryptPieces);
    std::printf("  kvcrypt stream, 1 MiB in 16 KiB     %7.0f\n", decryptStreamed);
    std::printf("  kvcrypt encrypt                     %7.0f\n", encrypt);
    std::printf("  OpenSSL SHA-256, one block each     %7.0f\n", sha);
    std::printf("  OpenSSL HMAC(), keyed per block     %7.0f\n", hmac);
    std::printf("  OpenSSL AES-256-CTR, one block each %7.0f\n", aes);
    return 0;
}

int names(int count)
{
    kvcrypt_key parent;
    if (!check(kvcrypt_generate_key(&parent), "key")) {
        return 1;
    }
    std::vector<kvcrypt_file_name> encrypted(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The number makes each name distinct and the padding varies the length: 24 bytes for 0,
        // 64 for 39 and 66 for 9999. Encrypting stays outside the timing.
        const std::string plain = "document " + std::to_string(i) + std::string(static_cast<size_t>(10 + i % 40), 'x')
            + ".pdf";
        if (!check(kvcrypt_enc_file_name(&parent, plain.c_str(), &encrypted[static_cast<size_t>(i)]), "encrypt")) {
            return 1;
        }
    }
    const auto start = Clock::now();
    char out[256];
    for (const auto& name : encrypted) {
        // Set anew for each name, since the call gets a pointer to it and may change it.
        size_t size = sizeof out;
        // An empty overflow part is passed as null.
        if (!check(kvcrypt_dec_name(&parent, name.data_file_name, name.overflow_data[0] ? name.overflow_data : nullptr,
                                    &size, out),
                   "decrypt")) {
            return 1;
        }
    }
    const double seconds = secondsSince(start);
    std::printf("names: %d decrypted in %.3f s (%.1f us each)\n", count, seconds, seconds * 1e6 / count);
    return 0;
}

int import()
{
    kvcrypt_key_pair pair{};
    uint8_t blob[49];
    // Holds the room in the blob before the export; the same variable then tells the import how
    // long the blob is.
    size_t size = sizeof blob;
    if (!check(kvcrypt_generate_key_pair(&pair), "generate")
        || !check(kvcrypt_export_key_pair(&pair, "a password", &size, blob), "export")) {
        return 1;
    }
    // The generated pair is wiped before the import fills the same variable again, and the
    // imported one is wiped at the end. Only the import is timed, and only once.
    kvcrypt_cleanup_key_pair(&pair);
    const auto start = Clock::now();
    if (!check(kvcrypt_import_key_pair(size, blob, "a password", &pair), "import")) {
        return 1;
    }
    std::printf("import with a password: %.3f s\n", secondsSince(start));
    kvcrypt_cleanup_key_pair(&pair);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "all";
    // The session brackets all use of the library: it is started before the first benchmark and
    // finished after the last.
    if (kvcrypt_start_session() != KVCRYPT_OK) {
        std::fprintf(stderr, "no library session\n");
        return 1;
    }
    // Each benchmark returns 0 or 1, so the results can be or-ed: one failure makes the program
    // fail, but the others still run.
    int status = 0;
    // With "all" this has to come first: the peak memory it prints is that of the whole process so
    // far, and the in-memory blocks would raise it by several hundred MiB.
    if (what == "data" || what == "all") {
        // The number counts only for a benchmark named on its own: "data 64" uses 64 MiB, while
        // "all 64" keeps every default.
        status |= data(argc > 2 && what == "data" ? std::strtoull(argv[2], nullptr, 10) : 1024);
    }
    if (what == "names" || what == "all") {
        status |= names(argc > 2 && what == "names" ? std::atoi(argv[2]) : 10000);
    }
    if (what == "blocks" || what == "all") {
        status |= blocks(argc > 2 && what == "blocks" ? std::strtoull(argv[2], nullptr, 10) : 256);
    }
    if (what == "import" || what == "all") {
        status |= import();
    }
    kvcrypt_finish_session();
    return status;
}
