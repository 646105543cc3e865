#include <KorvanaCommon/Sha1.h>

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace korvana::common {

namespace {

// OpenSSL only fails here when it cannot allocate or the SHA-1 provider is
// missing; neither is something a caller could handle, so it is reported as
// an exception rather than as a wrong digest.
[[noreturn]] void digestFailed(const char* what)
{
    throw std::runtime_error(std::string("SHA-1: ") + what + " failed");
}

constexpr char hexDigits[] = "0123456789abcdef";

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The SHA-1 implementation, looked up once for the whole process. Handing
/// OpenSSL the `EVP_sha1()` stand-in instead makes every initialisation look
/// the implementation up again in the provider store, under its lock, and
/// the content hashes initialise a digest for every 4 KiB block. Never freed:
/// it lives as long as OpenSSL itself.
const EVP_MD* sha1Implementation()
{
    static EVP_MD* const implementation = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        if (fetched == nullptr) {
            digestFailed("fetch");
        }
        return fetched;
    }();
    return implementation;
}

} // namespace

struct Sha1::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;

    /// Starts an empty digest; the context keeps its state between digests,
    /// so a restart only resets it.
    void start()
    {
        if (EVP_DigestInit_ex2(ctx.get(), sha1Implementation(), nullptr) != 1) {
            digestFailed("init");
        }
    }
};

Sha1::Sha1()
    : context_(std::make_unique<Context>())
{
    context_->ctx.reset(EVP_MD_CTX_new());
    if (!context_->ctx) {
        throw std::bad_alloc();
    }
    context_->start();
}

Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(std::span<const std::uint8_t> bytes)
{
    if (!context_) {
        throw std::logic_error("SHA-1: use of a moved-from digest");
    }
    // EVP_DigestUpdate takes a size_t length, so no 32-bit limit applies.
    if (!bytes.empty() && EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1) {
        digestFailed("update");
    }
}

void Sha1::update(std::string_view text)
{
    update(bytesOf(text));
}

Sha1Digest Sha1::finalize()
{
    if (!context_) {
        throw std::logic_error("SHA-1: use of a moved-from digest");
    }
    Sha1Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        digestFailed("final");
    }
    context_->start();
    return digest;
}

Sha1Digest sha1Bytes(std::span<const std::uint8_t> bytes)
{
    Sha1Digest digest{};
    unsigned int length = 0;
    // An empty span may carry a null pointer; OpenSSL wants a valid one.
    static constexpr std::uint8_t none = 0;
    const void* data = bytes.empty() ? &none : bytes.data();
    if (EVP_Digest(data, bytes.size(), digest.data(), &length, sha1Implementation(), nullptr) != 1
        || length != digest.size()) {
        digestFailed("digest");
    }
    return digest;
}

Sha1Digest sha1Bytes(std::string_view text)
{
    return sha1Bytes(bytesOf(text));
}

std::string sha1String(std::span<const std::uint8_t> bytes)
{
    return hexString(sha1Bytes(bytes));
}

std::string sha1String(std::string_view text)
{
    return hexString(sha1Bytes(text));
}

std::string hexString(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(hexDigits[byte >> 4]);
        text.push_back(hexDigits[byte & 0x0f]);
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> transformSHA1ToBytes(std::string_view text)
{
    // Exactly 40 characters, every one a hexadecimal digit of either case.
    // (A non-ASCII character is never a hexadecimal digit, so counting bytes
    // gives the same answer as counting characters.)
    if (text.size() != 40) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(20);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

} // namespace korvana::common
