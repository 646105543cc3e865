/*
 * Computes SHA-1 based hashes of two kinds: a tree over a file's content, and digests that
 * describe files and directories by name, size and time. The tree starts at 4096-byte blocks; each
 * node above adds up, modulo 2^160, the digests of up to 256 children tagged with their position,
 * until one node is left. The finished tree holds level 1 and up, while levelZero() reads block
 * hashes from the file when asked. Hashes pass as 40-digit text or as raw Digest values, with
 * hex() and digestOf() converting between them. The only state kept between calls is a SHA-1
 * context per thread.
 */
#include "ServerHashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace korvana::emulator::hashes {
namespace {

// Closes a descriptor on every path out.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    [[nodiscard]] bool isOpen() const { return fd_ >= 0; }

    // Fills `bytes` from `offset` with the bytes there and zeros after the end.
    bool readAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
        std::size_t done = 0;
        // pread may return fewer bytes than asked for, so the loop goes on from where it stopped,
        // retries after a signal and ends at end of file. A short file is thus no error: its
        // missing bytes become zeros, which also pads the last block.
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end(), std::uint8_t{0});
        return true;
    }
    bool readBlock(std::uint64_t offset, std::array<std::uint8_t, kBlockSize>& block) const {
        return readAt(offset, block);
    }

private:
    int fd_;
};

// The SHA-1 of 4096 zero bytes: a block of zeros is written as the zero hash.
const std::string kZeroBlockSha1 = "1ceaf73df40e531df3bfb26b4fb7cd95fb7bff1d";

std::string levelZeroText(const std::array<std::uint8_t, kBlockSize>& block) {
    std::string text = hex(sha1(block.data(), block.size()));
    return text == kZeroBlockSha1 ? kZeroHash : text;
}

// Adds the contribution of the child at `position` to a parent's sum: the
// SHA-1 of its 20 bytes followed by the position byte; a zero child adds
// nothing. Returns whether it contributed.
void contributeDigest(Digest& sum, const Digest& child, std::size_t position) {
    std::array<std::uint8_t, 21> input{};
    std::memcpy(input.data(), child.data(), child.size());
    input[20] = static_cast<std::uint8_t>(position);
    addInto(sum, sha1(input.data(), input.size()));
}

// Text that is not a valid hash is passed over just like a zero child.
bool contribute(Digest& sum, const std::string& child, std::size_t position) {
    if (child == kZeroHash) return false;
    const auto bytes = digestOf(child);
    if (!bytes) return false;
    contributeDigest(sum, *bytes, position);
    return true;
}

std::string parentText(const std::vector<std::string>& children, std::size_t first, std::size_t end) {
    Digest sum{};
    bool any = false;
    // The call must stand left of the "||": the other way round, short-circuiting would skip every
    // child after the first that contributed. Positions count from `first`, so they stay within 0
    // to 255 and fit the position byte.
    for (std::size_t i = first; i < end; ++i) any = contribute(sum, children[i], i - first) || any;
    return any ? hex(sum) : kZeroHash;
}

// The byte order is fixed whatever the host uses: 258 is written as 02 01 and six zero bytes.
// Shifting the unsigned form also fills all eight bytes properly for a negative time, -1 giving
// eight ff bytes.
void putLittleEndian(std::uint8_t* out, std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(bits & 0xff);
        bits >>= 8;
    }
}

} // namespace

// Stands for a block or node with nothing but zeros below it. digestOf() turns it into twenty zero
// bytes, which leave a sum unchanged.
const std::string kZeroHash(40, '0');

Digest sha1(const void* bytes, std::size_t length) {
    // The tree of a large file takes two digests per 4096-byte block: the
    // algorithm is looked up once and each thread keeps its own context.
    struct Context {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        Context() = default;
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;
        ~Context() {
            EVP_MD_CTX_free(context);
            EVP_MD_free(md);
        }
    };
    thread_local const Context reused;
    Digest digest{};
    unsigned int written = 0;
    // If the lookup, the context or a digest step failed, the one-shot call below computes the
    // digest instead.
    if (reused.md != nullptr && reused.context != nullptr &&
        EVP_DigestInit_ex2(reused.context, reused.md, nullptr) == 1 &&
        EVP_DigestUpdate(reused.context, bytes, length) == 1 &&
        EVP_DigestFinal_ex(reused.context, digest.data(), &written) == 1) {
        return digest;
    }
    EVP_Digest(bytes, length, digest.data(), &written, EVP_sha1(), nullptr);
    return digest;
}

// The digits must stay lower case, because levelZeroText() compares this text with kZeroBlockSha1.
std::string hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(40);
    for (const auto byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

// Takes exactly 40 digits of either case, high half first: "1c" gives 1 * 16 + 12 = 28. Any other
// length or character gives nothing.
std::optional<Digest> digestOf(const std::string& text) {
    if (text.size() != 40) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

// Adds two 160-bit numbers stored with the highest byte first, so it runs from the last byte
// backwards. 00 ff plus 00 01 gives 256 in the last byte: 00 stays, 1 is carried, and the result
// is 01 00. A carry out of the first byte is dropped. The order of additions does not affect the
// sum.
void addInto(Digest& sum, const Digest& digest) {
    unsigned carry = 0;
    for (std::size_t i = sum.size(); i-- > 0;) {
        const unsigned total = unsigned{sum[i]} + unsigned{digest[i]} + carry;
        sum[i] = static_cast<std::uint8_t>(total & 0xff);
        carry = total >> 8;
    }
}

std::string nameHash(const std::string& name) { return hex(nameDigest(name)); }

Digest nameDigest(const std::string& name) {
    // Form C leaves ASCII as it is: only other names need the normaliser.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return sha1(name.data(), name.size());
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::string normalized;
    if (U_SUCCESS(status)) {
        // An accented letter hashes the same whether it came as one code point or as a letter with
        // a combining mark. If ICU fails, the name's bytes are hashed as they are.
        const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(name), status);
        if (U_SUCCESS(status)) composed.toUTF8String(normalized);
    }
    if (U_FAILURE(status)) normalized = name;
    return sha1(normalized.data(), normalized.size());
}

std::string fileMetaHash(const std::string& nameHash, std::int64_t size, std::int64_t mtime) {
    // A malformed name hash counts as twenty zero bytes and is not reported.
    return hex(fileMetaDigest(digestOf(nameHash).value_or(Digest{}), size, mtime));
}

Digest fileMetaDigest(const Digest& nameDigest, std::int64_t size, std::int64_t mtime) {
    // 20 bytes of name digest, 8 of size and 8 of time, in this order.
    std::array<std::uint8_t, 36> input{};
    std::copy(nameDigest.begin(), nameDigest.end(), input.begin());
    putLittleEndian(input.data() + 20, size);
    putLittleEndian(input.data() + 28, mtime);
    return sha1(input.data(), input.size());
}

std::string directoryMetaHash(const std::string& nameHash, std::int64_t mtime) {
    return hex(directoryMetaDigest(digestOf(nameHash).value_or(Digest{}), mtime));
}

Digest directoryMetaDigest(const Digest& nameDigest, std::int64_t mtime) {
    // Like the file layout but without a size: 20 + 8 bytes.
    std::array<std::uint8_t, 28> input{};
    std::copy(nameDigest.begin(), nameDigest.end(), input.begin());
    putLittleEndian(input.data() + 20, mtime);
    return sha1(input.data(), input.size());
}

std::string directoryContentHash(const std::vector<std::string>& contentHashes,
                                 const std::vector<std::string>& metaHashes) {
    // The hashes are added directly, without the position byte of the file tree, so the order of
    // the entries makes no difference. Two empty lists give forty zeros.
    Digest sum{};
    for (const auto* list : {&contentHashes, &metaHashes}) {
        for (const auto& text : *list) addInto(sum, digestOf(text).value_or(Digest{}));
    }
    return hex(sum);
}

// Up to 4096 bytes give level 0, up to 1048576 (4096 * 256) level 1, and one byte more level 2.
unsigned topLevel(std::uint64_t size) {
    if (size <= kBlockSize) return 0;
    unsigned level = 1;
    // 4096 * 256^L, stopping before it could overflow (L = 6 covers 2^60 bytes).
    for (std::uint64_t span = kBlockSize * kFanOut; span < size && level < 7; span *= kFanOut) ++level;
    return level;
}

std::optional<FileHashTree> computeFileHashTree(const std::filesystem::path& file, std::uint64_t size) {
    const ReadOnlyFile in(file);
    if (!in.isOpen()) return std::nullopt;
    FileHashTree tree;
    tree.top = topLevel(size);
    std::array<std::uint8_t, kBlockSize> block{};
    // A file of one block or less has no stored levels: its block hash is the top hash. An empty
    // file reads as a zero block and gives kZeroHash.
    if (tree.top == 0) {
        if (!in.readBlock(0, block)) return std::nullopt;
        tree.topHash = levelZeroText(block);
        return tree;
    }
    // Level 1: every 256 level-0 blocks (those past the end are zero blocks
    // and add nothing), read one level-1 range at a time as the file streams by.
    const std::uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    const Digest zeroBlock = *digestOf(kZeroBlockSha1);
    std::vector<std::uint8_t> range(kBlockSize * kFanOut);
    std::vector<std::string> level;
    for (std::uint64_t first = 0; first < blocks; first += kFanOut) {
        const std::uint64_t count = std::min(kFanOut, blocks - first);
        const std::span<std::uint8_t> bytes(range.data(), count * kBlockSize);
        if (!in.readAt(first * kBlockSize, bytes)) return std::nullopt;
        Digest sum{};
        bool any = false;
        for (std::uint64_t b = 0; b < count; ++b) {
            const Digest node = sha1(bytes.data() + b * kBlockSize, kBlockSize);
            // Has the same effect as levelZeroText() giving kZeroHash, but compares raw digests
            // and saves the conversion to text.
            if (node == zeroBlock) continue;
            contributeDigest(sum, node, static_cast<std::size_t>(b));
            any = true;
        }
        level.push_back(any ? hex(sum) : kZeroHash);
    }
    tree.levels.push_back(level);
    // Higher levels: every 256 nodes of the level below, in order.
    while (tree.levels.size() < tree.top) {
        // This reference points into tree.levels, which the push_back below may reallocate, so it
        // must not be used after that.
        const auto& below = tree.levels.back();
        std::vector<std::string> next;
        for (std::size_t first = 0; first < below.size(); first += kFanOut) {
            next.push_back(parentText(below, first, std::min<std::size_t>(below.size(), first + kFanOut)));
        }
        tree.levels.push_back(std::move(next));
    }
    // topLevel() picks the level at which one node spans the whole size, so the last level has a
    // single entry.
    tree.topHash = tree.levels.back().front();
    return tree;
}

std::optional<std::vector<std::string>> levelZero(const std::filesystem::path& file, std::uint64_t first,
                                                  std::uint64_t last) {
    const ReadOnlyFile in(file);
    if (!in.isOpen()) return std::nullopt;
    std::array<std::uint8_t, kBlockSize> block{};
    std::vector<std::string> texts;
    // `last` is included. Blocks past the end of the file yield kZeroHash, while one failed read
    // discards the whole list.
    for (std::uint64_t b = first; b <= last; ++b) {
        if (!in.readBlock(b * kBlockSize, block)) return std::nullopt;
        texts.push_back(levelZeroText(block));
    }
    return texts;
}

} // namespace korvana::emulator::hashes
