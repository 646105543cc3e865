// Published test vectors run through the library's own primitives, and the
// curve checked against parameters derived here from Curve25519.
#include "kvcrypt_internal.h"
#include "support/KvcryptTestSupport.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kvcrypt_test {
namespace {

using KnownAnswers = KvcryptTest;

// Four AES blocks, 64 bytes in all, shared with the CBC test below. The same holds for the key, so
// an edit to either constant affects both tests.
const char* const kSp80038aPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kAes256Key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// process_buff takes no key length: the cipher constant alone decides whether 16 or 32 bytes are
// read from the key, so each row has to pair the two correctly.
TEST_F(KnownAnswers, AesCounterModeBothKeySizes)
{
    struct Case {
        int cipher;
        const char* key;
        const char* crypt;
    };
    const Case cases[] = {
        {KVCRYPT_CIPHER_AES128_CTR, "2b7e151628aed2a6abf7158809cf4f3c",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {KVCRYPT_CIPHER_AES256_CTR, kAes256Key,
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    // The last byte is 0xff, so the step to the second block already carries: the counter's end
    // goes from fd fe ff to fd ff 00.
    const Bytes counter = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes plain = fromHex(kSp80038aPlain);
    for (const Case& c : cases) {
        const Bytes key = fromHex(c.key);
        Bytes out(plain.size());
        ASSERT_EQ(process_buff(1, c.cipher, key.data(), counter.data(), plain.data(), out.data(), plain.size()),
                  KVCRYPT_OK);
        EXPECT_EQ(toHex(out), c.crypt);
        Bytes back(plain.size());
        // Counter mode keeps no position between these calls; decrypting passes the same starting
        // counter again to get the same key stream.
        ASSERT_EQ(process_buff(0, c.cipher, key.data(), counter.data(), out.data(), back.data(), out.size()),
                  KVCRYPT_OK);
        EXPECT_EQ(back, plain);
    }
}

// Encrypts the published plain text with padding, compares the part the vectors cover, then
// decrypts to check that the padding comes off again.
TEST_F(KnownAnswers, Aes256CbcAsEciesUsesIt)
{
    const Bytes key = fromHex(kAes256Key);
    const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = fromHex(kSp80038aPlain);
    // Padding adds 1 to 16 bytes, so the output needs room for one block more than the input: 64
    // bytes become 80.
    Bytes out(plain.size() + 16);
    size_t length = 0;
    ASSERT_EQ(kvcrypt_detail::aes256CbcPadded(true, key.data(), iv.data(), plain.data(), plain.size(), out.data(),
                                              &length),
              KVCRYPT_OK);
    ASSERT_EQ(length, plain.size() + 16); // a whole block of padding
    // The published vector has no padding, so only its 64 bytes are compared. The fifth block is
    // covered by the decryption below.
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 64)),
              "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
              "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    Bytes back(out.size());
    // length serves twice: its value, 80, is passed as the input size, and the call then
    // overwrites it with the unpadded size.
    ASSERT_EQ(kvcrypt_detail::aes256CbcPadded(false, key.data(), iv.data(), out.data(), length, back.data(), &length),
              KVCRYPT_OK);
    // back was sized for the padded data, so it is cut to the returned length before the
    // comparison.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(length)), plain);
}

// The keys are 4, 20, 25 and 131 bytes long, which covers both sides of SHA-256's 64-byte block.
// HMAC pads a key up to that size with zeros and hashes a longer one first, so the two kinds take
// different paths.
TEST_F(KnownAnswers, HmacSha256)
{
    struct Case {
        Bytes key;
        std::string data;
        const char* mac;
    };
    const std::string bigKeyData = "This is a test using a larger than block-size key and a larger than block-size "
                                   "data. The key needs to be hashed before being used by the HMAC algorithm.";
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa), bigKeyData, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        Bytes mac(32);
        ASSERT_EQ(kvcrypt_detail::hmacSha256(c.key.data(), c.key.size(),
                                             reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(),
                                             mac.data()),
                  KVCRYPT_OK);
        EXPECT_EQ(toHex(mac), c.mac) << c.data;
    }
}

// For each length OpenSSL's HMAC gives the reference once per lane. Both BlockMac objects then
// have to match it, first through the single-message call and then through macBlocks with every
// allowed count.
TEST_F(KnownAnswers, BlockMacsMatchOpenSslHmacAtEveryLength)
{
    // Every length up to a block and a little beyond: the index and the data
    // fill the SHA blocks differently at each, and the padding takes one or
    // two blocks. The side-by-side form takes one to four messages of one
    // length; the indexes differ in every byte, so a swapped or truncated
    // index or a lane mixed up with another shows.
    const Bytes key = patternBytes(32, 11);
    constexpr size_t longest = 4200;
    constexpr int lanes = kvcrypt_detail::BlockMac::maxLanes;
    // Each lane owns a separate stretch of longest bytes, so lane 2 starts at 8400 and no two
    // messages overlap even at full length.
    const Bytes data = patternBytes(lanes * longest, 12);
    // Four values are written out for maxLanes entries. With a larger maxLanes this would still
    // compile, but the added lanes would all get index 0, and the five-entry pointer arrays at the
    // end would get null entries.
    const uint64_t indices[lanes] = {0x0102030405060708, 0x8877665544332211, 0x00000000ffffffff, 0xf0e1d2c3b4a59687};
    const uint8_t* messages[lanes];
    for (int lane = 0; lane < lanes; ++lane) {
        messages[lane] = data.data() + lane * longest;
    }
    // The reference message is the index as eight little-endian bytes followed by the data:
    // 0x0102030405060708 goes in as 08 07 06 05 04 03 02 01. This order is the format that
    // BlockMac has to reproduce.
    const auto expected = [&](uint64_t index, const uint8_t* bytes, size_t length) {
        Bytes message(8);
        for (size_t i = 0; i < 8; ++i) {
            message[i] = static_cast<uint8_t>(index >> (8 * i));
        }
        message.insert(message.end(), bytes, bytes + length);
        Bytes mac(32);
        unsigned int macLength = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
             &macLength);
        return mac;
    };
    // The constructor's flag is the only difference between the two objects. Key and messages are
    // the same, so a mismatch in just one of them points to its own code path.
    kvcrypt_detail::BlockMac withShaInstructions(true);
    kvcrypt_detail::BlockMac generic(false);
    ASSERT_EQ(withShaInstructions.init(key.data(), key.size()), KVCRYPT_OK);
    ASSERT_EQ(generic.init(key.data(), key.size()), KVCRYPT_OK);
    for (size_t length = 0; length <= longest; ++length) {
        std::vector<Bytes> macs;
        for (int lane = 0; lane < lanes; ++lane) {
            macs.push_back(expected(indices[lane], messages[lane], length));
        }
        for (auto* mac : {&withShaInstructions, &generic}) {
            const char* kind = mac == &generic ? " generic" : "";
            Bytes one(32);
            ASSERT_EQ(mac->mac(indices[0], messages[0], length, one.data()), KVCRYPT_OK);
            ASSERT_EQ(one, macs[0]) << length << kind;
            for (int count = 1; count <= lanes; ++count) {
                // Fresh zero-filled outputs for each count: a lane that was not asked for must
                // still equal Bytes(32) afterwards, and results of the previous count cannot hide
                // a missing write.
                std::vector<Bytes> outs(lanes, Bytes(32));
                uint8_t* outPointers[lanes];
                for (int lane = 0; lane < lanes; ++lane) {
                    outPointers[lane] = outs[lane].data();
                }
                // The arrays always describe all lanes; count alone tells the call how many of
                // them to use.
                ASSERT_EQ(mac->macBlocks(count, indices, messages, length, outPointers), KVCRYPT_OK);
                for (int lane = 0; lane < lanes; ++lane) {
                    // Lanes beyond the count are left alone.
                    ASSERT_EQ(outs[lane], lane < count ? macs[lane] : Bytes(32))
                        << length << kind << ", lane " << lane << " of " << count;
                }
            }
        }
    }
    Bytes out(32);
    // The arrays have one entry more than the limit, so even a call that wrongly took five lanes
    // would find valid pointers. They can share one output because the call is expected to refuse.
    uint8_t* outPointers[lanes + 1] = {out.data(), out.data(), out.data(), out.data(), out.data()};
    const uint8_t* tooMany[lanes + 1] = {messages[0], messages[0], messages[0], messages[0], messages[0]};
    const uint64_t tooManyIndices[lanes + 1] = {};
    // The two counts just outside the accepted range of 1 to maxLanes.
    for (const int count : {0, lanes + 1}) {
        EXPECT_EQ(withShaInstructions.macBlocks(count, tooManyIndices, tooMany, 16, outPointers),
                  KVCRYPT_E_INVALID_PARAM)
            << count;
    }
}

// One reference is computed per IV and length. The cipher context is checked against it with
// separate buffers, and AesCtr directly, where it can run, with input and output in the same
// buffer.
TEST_F(KnownAnswers, AesCtrMatchesOpenSslAtEveryLengthAndAcrossCounterCarries)
{
    // The library's counter mode (where the CPU has the instructions) and the
    // cipher context that uses it, against OpenSSL's AES-256-CTR: every length
    // around the one, four and sixteen AES blocks the code steps by, a data
    // block and more; IVs whose counter carries into the second 32-bit word,
    // into the high half, and wraps around all 128 bits within the message.
    const Bytes key = patternBytes(32, 21);
    const Bytes input = patternBytes(4200, 22);
    struct Iv {
        const char* name;
        Bytes bytes;
    };
    const auto withTail = [](Bytes head, std::initializer_list<uint8_t> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The counter is one 128-bit big-endian number that grows by 1 per 16 bytes. An ending of
    // fffffff9 reaches ffffffff in block 6 and carries in block 7, at byte 112. The 64-bit case
    // ends in fe and carries in block 2, at byte 32. All ones wrap to zero in block 1, at byte 16.
    const std::vector<Iv> ivs = {
        {"zero", Bytes(16, 0)},
        {"pattern", patternBytes(16, 23)},
        {"32-bit carry", withTail(patternBytes(12, 24), {0xff, 0xff, 0xff, 0xf9})},
        {"64-bit carry", withTail(patternBytes(8, 25), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe})},
        {"128-bit wrap", Bytes(16, 0xff)},
    };
    const auto expected = [&](const Bytes& iv, size_t length) {
        // Counter mode writes as many bytes as it reads. The spare 16 keep the vector non-empty at
        // length 0, and resize then cuts it to what was written.
        Bytes out(length + 16);
        int written = 0;
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), 1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(length)), 1);
        out.resize(static_cast<size_t>(written));
        return out;
    };
    kvcrypt_detail::AesCtr vaes;
    const bool haveVaes = vaes.init(key.data());
    // init reports whether this code can be used, and its answer has to agree with the separate
    // check of the CPU. If it is false, only the cipher context is tested below.
    EXPECT_EQ(haveVaes, kvcrypt_detail::vaesInstructionsAvailable());
    kvcrypt_detail::CipherContext context;
    // The context is set up once and reused for all IVs and lengths, so each run has to start from
    // the IV it is given, with nothing left over from a run that ended in the middle of a block.
    ASSERT_EQ(context.init(1, KVCRYPT_CIPHER_AES256_CTR, key.data()), KVCRYPT_OK);
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; ++length) {
        lengths.push_back(length);
    }
    for (const size_t length : {1000, 1023, 1024, 1025, 4095, 4096, 4097, 4200}) {
        lengths.push_back(length);
    }
    for (const auto& iv : ivs) {
        for (const size_t length : lengths) {
            const Bytes want = expected(iv.bytes, length);
            ASSERT_EQ(want.size(), length);
            // One byte more than the message, filled with a known value, shows whether a partial
            // last block is written out in full.
            Bytes out(length + 1, 0xa5);
            ASSERT_EQ(context.run(iv.bytes.data(), input.data(), out.data(), length), KVCRYPT_OK);
            ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), want)
                << iv.name << ", " << length;
            ASSERT_EQ(out[length], 0xa5) << iv.name << ", " << length << ": written past the end";
            if (haveVaes) {
                // A fresh copy each time, because the run overwrites its input and the next
                // lengths need the original bytes.
                Bytes inPlace(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
                vaes.run(iv.bytes.data(), inPlace.data(), inPlace.data(), length);
                ASSERT_EQ(inPlace, want) << iv.name << ", " << length << ", in place";
            }
        }
    }
}

// The digests are taken from the library's session object and not fetched here, so the test covers
// the very handles the library works with. A null session ends the test before the table is built
// from it.
TEST_F(KnownAnswers, Sha2Digests)
{
    const auto* s = kvcrypt_detail::session();
    ASSERT_NE(s, nullptr);
    const std::string abc = "abc";
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string four = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                             "lmnopqrsmnopqrstnopqrstu";
    struct Case {
        const EVP_MD* md;
        size_t size;
        const std::string* message;
        const char* hash;
    };
    const Case cases[] = {
        {s->sha224, 28, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {s->sha224, 28, &two, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {s->sha256, 32, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {s->sha256, 32, &two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {s->sha512, 64, &abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {s->sha512, 64, &four,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) {
        Bytes out(c.size);
        // Split the message in two to run the two-part form the library uses.
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.message->data());
        // "abc" is split into 1 and 2 bytes, the 56-byte message into 28 and 28. The digest has to
        // be that of the joined message, wherever the cut lies.
        const size_t half = c.message->size() / 2;
        ASSERT_EQ(kvcrypt_detail::digest(c.md, bytes, half, bytes + half, c.message->size() - half, out.data()),
                  KVCRYPT_OK);
        EXPECT_EQ(toHex(out), c.hash);
    }
}

TEST_F(KnownAnswers, ScryptRfc7914)
{
    Bytes out(64);
    const std::string password = "pleaseletmein";
    const std::string salt = "SodiumChloride";
    // The arguments 16384, 8 and 1 are N, r and p. scrypt's large table takes 128 * r * N bytes,
    // here 16 MiB, so the test needs that much memory. The function returns 0 on success and not
    // one of the KVCRYPT codes.
    ASSERT_EQ(crypto_scrypt(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                            reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), 16384, 8, 1, out.data(),
                            out.size()),
              0);
    EXPECT_EQ(toHex(out), "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
                          "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
}

// Blowfish accepts keys of varying length, so a set-up with the wrong length still encrypts
// without an error and only gives different output. Comparing results is what reveals it.
TEST_F(KnownAnswers, BlowfishKeyLengthsThroughTheLibrarySetUp)
{
    // The set_key vectors: prefixes of one key, one block, zero IV (CBC of
    // one block is ECB).
    const Bytes key = fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const Bytes block = fromHex("FEDCBA9876543210");
    const Bytes zeroIv(8, 0);
    struct Case {
        int length;
        const char* crypt;
    };
    // Both cases pass the same key pointer, so only the length given to init can make their
    // results differ.
    for (const Case c : {Case{16, "93142887ee3be15c"}, Case{24, "05044b62fa52d080"}}) {
        kvcrypt_detail::CipherContext ctx;
        ASSERT_EQ(ctx.init(1, KVCRYPT_CIPHER_BF_CBC, key.data(), c.length), KVCRYPT_OK);
        Bytes out(8);
        ASSERT_EQ(ctx.run(zeroIv.data(), block.data(), out.data(), 8), KVCRYPT_OK);
        EXPECT_EQ(toHex(out), c.crypt) << c.length;
    }
    // The library's keys are 32 bytes: their second half counts.
    Bytes full(32, 0x11);
    Bytes changed = full;
    // Byte 20 lies beyond the first 16. If only a 16-byte prefix went into the key schedule, both
    // keys would encrypt the block to the same bytes.
    changed[20] ^= 1;
    Bytes a(8);
    Bytes b(8);
    // process_buff is given no key length, so this exercises the length the library chooses for
    // itself.
    ASSERT_EQ(process_buff(1, KVCRYPT_CIPHER_BF_CBC, full.data(), zeroIv.data(), block.data(), a.data(), 8),
              KVCRYPT_OK);
    ASSERT_EQ(process_buff(1, KVCRYPT_CIPHER_BF_CBC, changed.data(), zeroIv.data(), block.data(), b.data(), 8),
              KVCRYPT_OK);
    EXPECT_NE(a, b);
}

// Lets a unique_ptr own an OpenSSL number, so the helpers below free nothing by hand, even where
// an assertion leaves a test early.
struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using TestBn = std::unique_ptr<BIGNUM, BnDeleter>;

TestBn bnDec(const char* text)
{
    BIGNUM* bn = nullptr;
    // Given a null pointer, BN_dec2bn allocates the number itself and returns the count of digits
    // read, or 0 on failure. EXPECT does not stop, so after a failure the caller can receive a
    // null TestBn.
    EXPECT_GT(BN_dec2bn(&bn, text), 0);
    return TestBn(bn);
}

// Returns a new number on each call. A temporary such as bnWord(27) lives until the end of the
// full expression, so its get() may be passed straight into an OpenSSL call but must not be
// stored.
TestBn bnWord(unsigned long w)
{
    TestBn bn(BN_new());
    BN_set_word(bn.get(), w);
    return bn;
}

// Curve25519 (Montgomery, A = 486662) mapped to short Weierstrass form.
struct DerivedCurve {
    // p is the field prime, a and b the coefficients, gx and gy the generator, n its order. They
    // start out null until deriveCurve fills them. third is the shift between the two forms: x = u
    // + A/3, and u = x - A/3 on the way back.
    TestBn p, a, b, gx, gy, n, third; // third: A / 3 mod p
};

// Putting u = x - A/3 into v^2 = u^3 + A u^2 + u removes the square term and leaves y^2 = x^3 + a
// x + b, with the a and b computed below. The second coordinate stays the same. All arithmetic is
// modulo p, and third has to be ready before gx is derived from it.
DerivedCurve deriveCurve(BN_CTX* ctx)
{
    DerivedCurve c;
    c.p.reset(BN_new());
    // Setting bit 255 of a zero number gives 2^255; subtracting 19 then gives the prime.
    BN_set_bit(c.p.get(), 255);
    BN_sub_word(c.p.get(), 19);
    TestBn bigA = bnWord(486662);
    TestBn three = bnWord(3);
    // Dividing modulo p means multiplying by the inverse. With a null first argument
    // BN_mod_inverse allocates its result, which the TestBn takes over.
    TestBn inv3(BN_mod_inverse(nullptr, three.get(), c.p.get(), ctx));
    TestBn inv27(BN_mod_inverse(nullptr, bnWord(27).get(), c.p.get(), ctx));
    TestBn a2(BN_new());
    BN_mod_sqr(a2.get(), bigA.get(), c.p.get(), ctx);
    // a = (3 - A^2) / 3
    TestBn t(BN_new());
    // A^2 is larger than 3, so the plain difference is negative. BN_mod_sub brings it into 0 to p
    // - 1, the range in which the coefficients are compared later.
    BN_mod_sub(t.get(), three.get(), a2.get(), c.p.get(), ctx);
    c.a.reset(BN_new());
    BN_mod_mul(c.a.get(), t.get(), inv3.get(), c.p.get(), ctx);
    // b = (2 A^3 - 9 A) / 27
    TestBn a3(BN_new());
    BN_mod_mul(a3.get(), a2.get(), bigA.get(), c.p.get(), ctx);
    // Adding the number to itself doubles it: from here on a3 holds 2 A^3.
    BN_mod_add(a3.get(), a3.get(), a3.get(), c.p.get(), ctx);
    TestBn nineA(BN_new());
    BN_mod_mul(nineA.get(), bnWord(9).get(), bigA.get(), c.p.get(), ctx);
    BN_mod_sub(t.get(), a3.get(), nineA.get(), c.p.get(), ctx);
    c.b.reset(BN_new());
    BN_mod_mul(c.b.get(), t.get(), inv27.get(), c.p.get(), ctx);
    c.third.reset(BN_new());
    BN_mod_mul(c.third.get(), bigA.get(), inv3.get(), c.p.get(), ctx);
    c.gx.reset(BN_new());
    // The base point of Curve25519 has u = 9, which the shift turns into 9 + A/3.
    BN_mod_add(c.gx.get(), bnWord(9).get(), c.third.get(), c.p.get(), ctx);
    // The v coordinate that belongs to u = 9, taken over unchanged because the mapping moves only
    // the first coordinate.
    c.gy = bnDec("14781619447589544791020593568409986887264606134616475288964881837755586237401");
    c.n.reset(BN_new());
    // The order is 2^252 plus the decimal number added below.
    BN_set_bit(c.n.get(), 252);
    BN_add(c.n.get(), c.n.get(), bnDec("27742317777372353535851937790883648493").get());
    return c;
}

// A little-endian 32-byte string as a number.
TestBn fromLittleEndian(const Bytes& le)
{
    // BN_bin2bn reads the most significant byte first, so the bytes are reversed: 09 00 ... 00
    // becomes the number 9.
    Bytes be(le.rbegin(), le.rend());
    return TestBn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

Bytes toLittleEndian(const BIGNUM* bn)
{
    Bytes be(32);
    // Padding to 32 bytes keeps leading zeros. Without it a small number would fill fewer bytes,
    // and the reversed string would no longer have each byte in its place.
    BN_bn2binpad(bn, be.data(), 32);
    return Bytes(be.rbegin(), be.rend());
}

// Reads the parameters back from the library's group and compares each with the derived value, so
// a wrong digit in the library's constants shows up as the one parameter it affects.
TEST_F(KnownAnswers, CurveIsCurve25519InWeierstrassForm)
{
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
    const DerivedCurve d = deriveCurve(ctx.get());
    // The caller owns the group it gets here, and the unique_ptr frees it.
    std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> group(get_ec_group_253(), EC_GROUP_free);
    ASSERT_TRUE(group);
    TestBn p(BN_new()), a(BN_new()), b(BN_new());
    ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(p.get(), d.p.get()), 0);
    EXPECT_EQ(BN_cmp(a.get(), d.a.get()), 0);
    EXPECT_EQ(BN_cmp(b.get(), d.b.get()), 0);
    TestBn gx(BN_new()), gy(BN_new());
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                              ctx.get()),
              1);
    EXPECT_EQ(BN_cmp(gx.get(), d.gx.get()), 0);
    EXPECT_EQ(BN_cmp(gy.get(), d.gy.get()), 0);
    EXPECT_EQ(BN_cmp(EC_GROUP_get0_order(group.get()), d.n.get()), 0);
    EXPECT_TRUE(BN_is_word(EC_GROUP_get0_cofactor(group.get()), 8));
    std::unique_ptr<EC_POINT, void (*)(EC_POINT*)> product(EC_POINT_new(group.get()), EC_POINT_free);
    // With a null point, EC_POINT_mul multiplies the generator by its first scalar. n times the
    // generator has to be the point at infinity, which ties the order to the generator and not
    // just to a constant.
    ASSERT_EQ(EC_POINT_mul(group.get(), product.get(), d.n.get(), nullptr, nullptr, ctx.get()), 1);
    EXPECT_EQ(EC_POINT_is_at_infinity(group.get(), product.get()), 1);
}

// RFC 7748 section 6.1 on the library's curve: Alice's scalar (clamped,
// reduced mod n) against Bob's public u mapped to x = u + A/3.
TEST_F(KnownAnswers, EcdhMatchesX25519)
{
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
    const DerivedCurve d = deriveCurve(ctx.get());
    std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> group(get_ec_group_253(), EC_GROUP_free);
    ASSERT_TRUE(group);

    Bytes alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // Clamping as X25519 does it: the low three bits are cleared, the top bit is cleared and bit
    // 254 is set. Here the first byte goes from 0x77 to 0x70 and the last from 0x2a to 0x6a.
    alice[0] &= 248;
    alice[31] &= 127;
    alice[31] |= 64;
    TestBn scalar = fromLittleEndian(alice);
    // With bit 254 set the scalar is larger than n, which is only a little over 2^252. Taking it
    // modulo n does not change the product, because the generator has order n and Bob's public
    // point is a multiple of it.
    BN_mod(scalar.get(), scalar.get(), d.n.get(), ctx.get());
    // Layout of the 49 bytes: header 0x20, the scalar with its most significant byte first at 1 to
    // 32, the first 8 bytes of its SHA-256 at 33 to 40, and zeros in the last 8.
    Bytes blob(49, 0);
    blob[0] = 0x20;
    BN_bn2binpad(scalar.get(), blob.data() + 1, 32);
    uint8_t hash[32];
    SHA256(blob.data() + 1, 32, hash);
    std::memcpy(blob.data() + 33, hash, 8);
    kvcrypt_key_pair pair{};
    ASSERT_EQ(kvcrypt_import_key_pair(blob.size(), blob.data(), nullptr, &pair), KVCRYPT_OK);

    // Alice's public key maps back to RFC 7748's u.
    Bytes pub(66);
    size_t size = pub.size();
    ASSERT_EQ(kvcrypt_export_public_key(&pair, &size, pub.data()), KVCRYPT_OK);
    TestBn x(BN_bin2bn(pub.data() + 2, 32, nullptr)); // header 0x21, then 0x04 and x
    // Takes the shift off again, u = x - A/3 modulo p, because the RFC states its keys as u in
    // little-endian form.
    BN_mod_sub(x.get(), x.get(), d.third.get(), d.p.get(), ctx.get());
    EXPECT_EQ(toHex(toLittleEndian(x.get())), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

    TestBn bobU = fromLittleEndian(fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    BN_mod_add(bobU.get(), bobU.get(), d.third.get(), d.p.get(), ctx.get());
    std::unique_ptr<EC_POINT, void (*)(EC_POINT*)> bob(EC_POINT_new(group.get()), EC_POINT_free);
    // Only u is published, so the y coordinate is recovered from the curve equation, and the 0
    // picks one of the two roots. Either would do: the other is the negated point, and its
    // multiples have the same x.
    ASSERT_EQ(EC_POINT_set_compressed_coordinates(group.get(), bob.get(), bobU.get(), 0, ctx.get()), 1);
    uint8_t bobPoint[65];
    ASSERT_EQ(EC_POINT_point2oct(group.get(), bob.get(), POINT_CONVERSION_UNCOMPRESSED, bobPoint, 65, ctx.get()),
              65u);
    uint8_t shared[32];
    // The shared value is the x coordinate alone, most significant byte first. It is in the
    // library's form of the curve, so it needs the same shift and byte reversal before it can
    // equal the RFC's secret.
    ASSERT_EQ(kvcrypt_detail::ecdhWithPoint(pair.key_data, bobPoint, shared), KVCRYPT_OK);
    TestBn sx(BN_bin2bn(shared, 32, nullptr));
    BN_mod_sub(sx.get(), sx.get(), d.third.get(), d.p.get(), ctx.get());
    EXPECT_EQ(toHex(toLittleEndian(sx.get())), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    kvcrypt_cleanup_key_pair(&pair);
}

} // namespace
} // namespace kvcrypt_test
