// Random hostile input for every reader of outside data: each call ends
// with one of its documented codes and nothing that the sanitizers report.
#include "support/KvcryptTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace kvcrypt_test {
namespace {

using HostileInput = KvcryptTest;

// All parts draw from one generator, so adding or removing a draw changes the input of everything
// after it. Each reader gets data that is close to well formed, because pure noise would mostly
// stop at the first check.
TEST_F(HostileInput, RandomNamesKeyFilesMessagesAndBlobs)
{
    // With a fixed seed the same build repeats the same draws, so a name printed by a failed
    // assertion can be reached again.
    std::mt19937 random(41);
    auto byte = [&] { return static_cast<uint8_t>(random()); };
    const kvcrypt_key key = fixedKey(12);
    kvcrypt_file_name real;
    // The 200-character name is long enough for its encrypted form to be cut, which fills
    // overflow_data. The second loop takes a remainder by that string's length and needs it
    // non-empty.
    ASSERT_EQ(kvcrypt_enc_file_name(&key, std::string(200, 'n').c_str(), &real), KVCRYPT_OK);
    kvcrypt_key_pair pair{};
    ASSERT_EQ(kvcrypt_generate_key_pair(&pair), KVCRYPT_OK);
    // KVCRYPT_OK belongs here, since a random or altered name may still decode. What fails the
    // test is a code outside the set.
    const std::set<int32_t> nameCodes{KVCRYPT_OK, KVCRYPT_E_INVALID_PARAM, KVCRYPT_E_OVERFLOW_EXPECTED,
                                      KVCRYPT_E_BAD_ENCODING, KVCRYPT_E_OPENSSL, KVCRYPT_E_INVALID_PLAIN_NAME,
                                      KVCRYPT_E_BUFFER_SIZE};
    for (int i = 0; i < 3000; ++i) {
        // Names from the alphabet (so that many decode), with random lengths
        // and now and then a foreign byte; overflow data likewise.
        auto text = [&](size_t length) {
            std::string s;
            for (size_t c = 0; c < length; ++c) {
                // Setting the low bit turns a drawn 0x00 into 0x01, so no terminator lands inside
                // the string and c_str() passes on its full length.
                s += random() % 50 == 0 ? static_cast<char>(byte() | 1) : base85_filename_alphabet[random() % 85];
            }
            return s;
        };
        const std::string name = "A" + text(random() % 215) + (random() % 8 ? ".0.d" : ".d");
        const std::string overflow = text(random() % 120);
        char out[256];
        // Half of the calls offer the whole buffer, the others 0 to 15 bytes, so that the code for
        // a short buffer is reached as well.
        size_t size = random() % 2 ? sizeof out : random() % 16;
        const int32_t rc = kvcrypt_dec_name(&key, name.c_str(), random() % 2 ? overflow.c_str() : nullptr, &size, out);
        ASSERT_TRUE(nameCodes.count(rc)) << rc << " for " << name;
        if (rc == KVCRYPT_OK) {
            // On success size comes back as the length with its terminator: "abc" gives 4.
            ASSERT_EQ(std::strlen(out) + 1, size);
        }
        size = random() % 300;
        const int32_t orc = kvcrypt_get_overflow_file_name(name.c_str(), &size, out);
        ASSERT_TRUE(orc == KVCRYPT_OK || orc == KVCRYPT_E_INVALID_PARAM || orc == KVCRYPT_E_BUFFER_SIZE) << orc;
    }
    // The cut name's real overflow with random characters changed.
    for (int i = 0; i < 200; ++i) {
        std::string overflow = real.overflow_data;
        overflow[random() % overflow.size()] = static_cast<char>(byte() | 1);
        char out[256];
        size_t size = sizeof out;
        ASSERT_TRUE(nameCodes.count(kvcrypt_dec_name(&key, real.data_file_name, overflow.c_str(), &size, out)));
    }
    kvcrypt_key_file file;
    kvcrypt_key k = fixedKey(13);
    ASSERT_EQ(kvcrypt_enc_tl_key_to_file(&pair, &k, "top", "D_KvTLRN_0123456789ABCDEFGHIJ.c", &file), KVCRYPT_OK);
    const kvcrypt_key_file good = file;
    const std::set<int32_t> keyFileCodes{KVCRYPT_E_BAD_KEY_FILE_FORMAT, KVCRYPT_E_BAD_KEY_FILE_DECRYPT,
                                         KVCRYPT_E_OPENSSL, KVCRYPT_E_INVALID_PLAIN_NAME, KVCRYPT_E_BUFFER_SIZE};
    for (int i = 0; i < 300; ++i) {
        file = good;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int c = 0; c < changes; ++c) {
            // The mask runs from 1 to 255 and is never 0, so each XOR alters the byte it hits.
            file.data[random() % good.length] ^= static_cast<uint8_t>(1 + random() % 255);
        }
        if (random() % 4 == 0) {
            file.length = random() % 700;
        }
        char name[256];
        size_t size = sizeof name;
        kvcrypt_key out{};
        const int32_t rc = kvcrypt_dec_tl_key_from_file(&pair, &file, "D_KvTLRN_0123456789ABCDEFGHIJ.c", &size,
                                                        name, &out);
        // Success is accepted in one case only: the length is as before and something in bytes 12
        // to 59 differs. Damage that lies wholly outside that range has to be refused.
        ASSERT_TRUE(keyFileCodes.count(rc) || (rc == KVCRYPT_OK && file.length == good.length
                                                && std::memcmp(file.data + 12, good.data + 12, 48) != 0))
            << rc;
        // This reader takes a key instead of the pair, and KVCRYPT_OK is not in its set, so it has
        // to refuse every variant.
        const int32_t src = kvcrypt_dec_key_from_file(&key, &file, "top", &out);
        ASSERT_TRUE(keyFileCodes.count(src)) << src;
    }
    for (int i = 0; i < 300; ++i) {
        Bytes message(random() % 400);
        std::generate(message.begin(), message.end(), byte);
        // 0x04 opens an uncompressed point of 1 + 32 + 32 = 65 bytes. Half of the messages long
        // enough to hold one get it, so that they look right at their first byte.
        if (message.size() >= 65 && random() % 2) {
            message[0] = 0x04;
        }
        size_t size = 512;
        Bytes out(size);
        // An empty vector may return a null data(), so the output buffer stands in as a pointer
        // for the zero-length message.
        const int32_t rc = kvcrypt_ec_decrypt(pair.key_data, message.size(), message.empty() ? out.data() : message.data(),
                                              &size, out.data());
        ASSERT_TRUE(rc == KVCRYPT_E_OPENSSL || (message.empty() && rc == KVCRYPT_E_NULL_PARAM)) << rc;
        Bytes blob(random() % 2 ? 49 : 66);
        std::generate(blob.begin(), blob.end(), byte);
        // Header byte and size agree for both kinds of blob, which leaves the random contents as
        // the reason to refuse them.
        blob[0] = blob.size() == 49 ? 0x20 : 0x21;
        kvcrypt_key_pair imported{};
        const int32_t irc = blob.size() == 49 ? kvcrypt_import_key_pair(blob.size(), blob.data(), nullptr, &imported)
                                              : kvcrypt_import_public_key(blob.size(), blob.data(), &imported);
        ASSERT_EQ(irc, KVCRYPT_E_OPENSSL);
        // A refused import leaves the zeroed pair without a key, so there is nothing to clean up
        // in the loop.
        ASSERT_EQ(imported.key_data, nullptr);
    }
    kvcrypt_cleanup_key_pair(&pair);
}

} // namespace
} // namespace kvcrypt_test
