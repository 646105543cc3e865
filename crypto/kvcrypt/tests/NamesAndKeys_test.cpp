// Names, key files, key pairs, ECIES and the texts and codecs under them,
// with the hostile inputs each must refuse.
#include "kvcrypt_internal.h"
#include "support/KvcryptTestSupport.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace kvcrypt_test {
namespace {

using Names = KvcryptTest;
using KeyFiles = KvcryptTest;
using KeyPairs = KvcryptTest;
using Texts = KvcryptTest;

// Returns the decrypted name, or an empty string on failure. The result code goes to rc in both
// cases, so callers judge success by rc and not by the text. The 256-byte buffer holds the longest
// name encrypted in these tests, 248 characters and a terminator.
std::string decName(const kvcrypt_key& key, const std::string& name, const char* overflow, int32_t* rc)
{
    char out[256];
    size_t size = sizeof out;
    *rc = kvcrypt_dec_name(&key, name.c_str(), overflow, &size, out);
    return *rc == KVCRYPT_OK ? std::string(out) : std::string();
}

// An encrypted name of arbitrary plain bytes, made as the name cipher makes
// one (two Blowfish-CBC passes with byte reversals), for names the library
// itself would refuse to encrypt.
std::string forgeName(const kvcrypt_key& key, Bytes plain)
{
    // Blowfish works on 8-byte blocks, so the plain bytes are filled with zeros up to the next
    // multiple of 8. One byte becomes 8, while 8 bytes stay 8 with no extra block.
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    Bytes first(plain.size());
    Bytes second(plain.size());
    EXPECT_EQ(process_buff(1, KVCRYPT_CIPHER_BF_CBC, key.key_dat, key.iv_name_forw, plain.data(), first.data(),
                           plain.size()),
              KVCRYPT_OK);
    // CBC carries a change only into later blocks. Reversing between the passes puts the last
    // block first, so the second pass spreads a change at the end of the name over the whole
    // result.
    std::reverse(first.begin(), first.end());
    EXPECT_EQ(process_buff(1, KVCRYPT_CIPHER_BF_CBC, key.key_dat, key.iv_name_back, first.data(), second.data(),
                           first.size()),
              KVCRYPT_OK);
    std::reverse(second.begin(), second.end());
    // Base85 turns 4 bytes into 5 characters, so the one-block names forged here need 10
    // characters and a terminator.
    char encoded[400];
    size_t size = sizeof encoded;
    EXPECT_EQ(base85_encode(base85_filename_alphabet, second.data(), second.size(), encoded, &size), 0);
    // The prefix and suffix of an uncut data file name let the forged text pass the checks on
    // form, so that the decoder reaches the decrypted name itself.
    return "A" + std::string(encoded) + ".0.d";
}

// Encrypts names around the block and cut limits, then checks the length of each derived name and
// that decryption gives the plain name back.
TEST_F(Names, LengthsCutsAndOverflow)
{
    const kvcrypt_key parent = fixedKey(4);
    struct Case {
        size_t length;
        // The plain length is rounded up to whole 8-byte blocks and each block gives 10
        // characters. 161 bytes become 168, which is 21 blocks and 210 characters; 8 bytes stay
        // one block and 10 characters.
        size_t encoded; // characters of E
    };
    for (const Case c : {Case{1, 10}, Case{8, 10}, Case{9, 20}, Case{160, 200}, Case{161, 210}, Case{248, 310}}) {
        const std::string plain(c.length, 'x');
        kvcrypt_file_name names;
        ASSERT_EQ(kvcrypt_enc_file_name(&parent, plain.c_str(), &names), KVCRYPT_OK) << c.length;
        // A file name carries at most 205 characters of E and the rest goes to the overflow data.
        // With 210 characters 5 are left over, with 310 there are 105.
        const size_t kept = std::min<size_t>(c.encoded, 205);
        // The data file name adds "A" and ".0.d" to the kept part, 5 characters. The key file name
        // adds "A" and ".-.0.k", which makes 7.
        EXPECT_EQ(std::strlen(names.data_file_name), kept + 5) << c.length;
        EXPECT_EQ(std::strlen(names.key_file_name), kept + 7) << c.length;
        EXPECT_EQ(std::string(names.key_file_name).substr(kept + 1), ".-.0.k");
        const bool cut = c.encoded > 205;
        EXPECT_EQ(std::strlen(names.overflow_data), cut ? c.encoded - 205 : 0) << c.length;
        EXPECT_EQ(std::strlen(names.overflow_file_name), cut ? 208u : 0u) << c.length;
        int32_t rc = 0;
        if (cut) {
            // Without the overflow data a cut name must give its own result code, since this tells
            // a caller to fetch the overflow file and try again.
            decName(parent, names.data_file_name, nullptr, &rc);
            EXPECT_EQ(rc, KVCRYPT_E_OVERFLOW_EXPECTED);
            size_t size = 300;
            char overflowName[300];
            ASSERT_EQ(kvcrypt_get_overflow_file_name(names.data_file_name, &size, overflowName), KVCRYPT_OK);
            EXPECT_STREQ(overflowName, names.overflow_file_name);
            // The returned size counts the terminator: 208 characters and one more.
            EXPECT_EQ(size, 209u);
        }
        EXPECT_EQ(decName(parent, names.data_file_name, cut ? names.overflow_data : nullptr, &rc), plain);
        EXPECT_EQ(rc, KVCRYPT_OK);
        // Starts at index 1 to leave out the "A", which is a marker and not part of the encoding.
        for (char ch : std::string(names.data_file_name).substr(1, kept)) {
            EXPECT_NE(std::strchr(base85_filename_alphabet, ch), nullptr) << ch;
        }
    }
    kvcrypt_file_name names;
    // 248, the longest length in the table above, fills 31 blocks exactly. 249 is the first length
    // refused, although 255 characters would still be a common file name limit.
    for (size_t tooLong : {size_t{249}, size_t{255}, size_t{256}, size_t{4000}}) {
        EXPECT_EQ(kvcrypt_enc_file_name(&parent, std::string(tooLong, 'x').c_str(), &names),
                  KVCRYPT_E_NAME_LEN_EXCEEDED)
            << tooLong;
    }
    // Separators are refused before encryption. A name that held one could lead to another
    // directory once it was decrypted and used as a path.
    for (const char* invalid : {"", "a/b", "a\\b", "/"}) {
        EXPECT_EQ(kvcrypt_enc_file_name(&parent, invalid, &names), KVCRYPT_E_INVALID_PLAIN_NAME) << invalid;
    }
}

// Directory names must come out the same for the same key and name, differ between keys, and
// decrypt through the same call as file names.
TEST_F(Names, DirectoriesDeterminismAndKeyDependence)
{
    const kvcrypt_key parent = fixedKey(4);
    const kvcrypt_key other = fixedKey(5);
    kvcrypt_dir_name a;
    kvcrypt_dir_name b;
    kvcrypt_dir_name c;
    ASSERT_EQ(kvcrypt_enc_dir_name(&parent, "Reports 2026", &a), KVCRYPT_OK);
    ASSERT_EQ(kvcrypt_enc_dir_name(&parent, "Reports 2026", &b), KVCRYPT_OK);
    ASSERT_EQ(kvcrypt_enc_dir_name(&other, "Reports 2026", &c), KVCRYPT_OK);
    // Compares the whole structs, including the bytes after each terminator. As a and b have no
    // initialiser here, this also relies on the library filling both structs completely.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_STRNE(a.directory_name, c.directory_name);
    EXPECT_EQ(std::strlen(a.key_file_name), 42u);
    EXPECT_EQ(a.key_file_name[0], 'B');
    int32_t rc = 0;
    EXPECT_EQ(decName(parent, a.directory_name, nullptr, &rc), "Reports 2026");
    // One and two full stops are names like any other for the library.
    for (const char* dots : {".", ".."}) {
        kvcrypt_file_name names;
        ASSERT_EQ(kvcrypt_enc_file_name(&parent, dots, &names), KVCRYPT_OK);
        EXPECT_EQ(decName(parent, names.data_file_name, nullptr, &rc), dots);
    }
    // A small output reports the size it needs.
    kvcrypt_file_name ten;
    ASSERT_EQ(kvcrypt_enc_file_name(&parent, "0123456789", &ten), KVCRYPT_OK);
    char small[4];
    size_t size = sizeof small;
    EXPECT_EQ(kvcrypt_dec_name(&parent, ten.data_file_name, nullptr, &size, small), KVCRYPT_E_BUFFER_SIZE);
    // The size needed is that of the plain name and its terminator, 10 + 1. The zero bytes that
    // pad the name to 16 are not counted.
    EXPECT_EQ(size, 11u);
}

// Each case breaks one rule of the encrypted form and expects the code of the check that should
// catch it. Changing the order of checks in the decoder can therefore change the codes seen here.
TEST_F(Names, HostileEncryptedNamesAreRefused)
{
    const kvcrypt_key parent = fixedKey(4);
    kvcrypt_file_name shortName;
    kvcrypt_file_name longName;
    ASSERT_EQ(kvcrypt_enc_file_name(&parent, "report.pdf", &shortName), KVCRYPT_OK);
    // 200 characters give 250 of E, so this data file name is cut at 205 and needs overflow data
    // of 45.
    ASSERT_EQ(kvcrypt_enc_file_name(&parent, std::string(200, 'r').c_str(), &longName), KVCRYPT_OK);
    const std::string good = shortName.data_file_name;
    // Takes E alone, from after the "A" up to the first full stop. This works because the file
    // name alphabet has no full stop. For "report.pdf" it is 20 characters, from 10 bytes padded
    // to 16.
    const std::string encoded = good.substr(1, good.find('.') - 1);
    const std::string cut = longName.data_file_name;
    struct Case {
        std::string name;
        const char* overflow;
        int32_t rc;
    };
    // The longest valid overflow is 310 - 205 = 105 characters, so 106 is one too many. The string
    // has a name of its own because the case table keeps only a pointer into it.
    const std::string overflow106(106, '0');
    // Nine characters of E are too few, but a tenth that is not in the alphabet gets as far as the
    // decoder and fails there. Fifteen characters decode to 12 bytes, which is no whole number of
    // blocks, so the cipher refuses them. The forged names decrypt properly and then fail the
    // rules for plain names: eight zero bytes make an empty name, the others contain a separator.
    const Case cases[] = {
        {"B" + encoded + ".0.d", nullptr, KVCRYPT_E_INVALID_PARAM},
        {"A" + encoded + ".-.0.k", nullptr, KVCRYPT_E_INVALID_PARAM},
        {"A" + encoded + ".n", nullptr, KVCRYPT_E_INVALID_PARAM},
        {"A" + encoded.substr(0, 9) + ".0.d", nullptr, KVCRYPT_E_INVALID_PARAM},
        {"A" + std::string(206, '0') + ".0.d", nullptr, KVCRYPT_E_INVALID_PARAM},
        {"A" + std::string(205, '0') + ".0.d", nullptr, KVCRYPT_E_OVERFLOW_EXPECTED},
        {"A" + encoded.substr(0, 9) + "/.0.d", nullptr, KVCRYPT_E_BAD_ENCODING},
        {"A" + encoded.substr(0, 9) + "\xc3.0.d", nullptr, KVCRYPT_E_BAD_ENCODING},
        {"A" + encoded.substr(0, 9) + "\x7f.0.d", nullptr, KVCRYPT_E_BAD_ENCODING},
        {cut, "\xc3\xa4\xc3\xa4\x41", KVCRYPT_E_BAD_ENCODING},
        {cut, overflow106.c_str(), KVCRYPT_E_INVALID_PARAM},
        {"A" + encoded.substr(0, 15) + ".0.d", nullptr, KVCRYPT_E_OPENSSL}, // not whole cipher blocks
        {"", nullptr, KVCRYPT_E_INVALID_PARAM},
        {"A.0.d", nullptr, KVCRYPT_E_INVALID_PARAM},
        {forgeName(parent, Bytes(8, 0)), nullptr, KVCRYPT_E_INVALID_PLAIN_NAME},
        {forgeName(parent, Bytes{'/'}), nullptr, KVCRYPT_E_INVALID_PLAIN_NAME},
        {forgeName(parent, Bytes{'\\'}), nullptr, KVCRYPT_E_INVALID_PLAIN_NAME},
        {forgeName(parent, Bytes{'a', '/', 'b'}), nullptr, KVCRYPT_E_INVALID_PLAIN_NAME},
    };
    for (const Case& c : cases) {
        int32_t rc = 0;
        decName(parent, c.name, c.overflow, &rc);
        EXPECT_EQ(rc, c.rc) << c.name;
    }
    char out[16];
    size_t size = sizeof out;
    EXPECT_EQ(kvcrypt_dec_name(nullptr, good.c_str(), nullptr, &size, out), KVCRYPT_E_NULL_PARAM);
    EXPECT_EQ(kvcrypt_get_overflow_file_name("B123", &size, out), KVCRYPT_E_INVALID_PARAM);
    // The name for 206 characters of E would not fit into 16 bytes either. The expected code shows
    // that the form of the name is judged before the buffer size.
    EXPECT_EQ(kvcrypt_get_overflow_file_name(("A" + std::string(206, '0')).c_str(), &size, out),
              KVCRYPT_E_INVALID_PARAM);
}

// Uses EXPECT and not ASSERT, since GoogleTest allows ASSERT only in functions that return void.
// After a failure the caller therefore carries on with whatever the file struct holds.
kvcrypt_key_file symmetricFile(const kvcrypt_key& parent, const kvcrypt_key& key, const char* name)
{
    kvcrypt_key_file file;
    EXPECT_EQ(kvcrypt_enc_key_to_file(&parent, &key, name, &file), KVCRYPT_OK);
    return file;
}

// A key file opens only with the parent key and the plain name it was written for. A different
// name or parent leaves the format valid but fails the decryption check.
TEST_F(KeyFiles, SymmetricFilesBindKeyParentAndName)
{
    const kvcrypt_key parent = fixedKey(6);
    kvcrypt_key key;
    ASSERT_EQ(kvcrypt_generate_key(&key), KVCRYPT_OK);
    const kvcrypt_key_file file = symmetricFile(parent, key, "notes.txt");
    ASSERT_EQ(file.length, 190u);
    // Bytes 60 and 61 hold the payload length with the low byte first: 0x0080 is 128. With the 62
    // bytes before the payload this gives the file length of 190.
    EXPECT_EQ(file.data[60], 0x80);
    EXPECT_EQ(file.data[61], 0x00);
    kvcrypt_key back{};
    ASSERT_EQ(kvcrypt_dec_key_from_file(&parent, &file, "notes.txt", &back), KVCRYPT_OK);
    EXPECT_EQ(std::memcmp(&back, &key, sizeof key), 0);
    // The wrong name begins with the right one, so a check that compared only a common prefix
    // would not pass this test.
    EXPECT_EQ(kvcrypt_dec_key_from_file(&parent, &file, "notes.txt.bak", &back), KVCRYPT_E_BAD_KEY_FILE_DECRYPT);
    const kvcrypt_key other = fixedKey(7);
    EXPECT_EQ(kvcrypt_dec_key_from_file(&other, &file, "notes.txt", &back), KVCRYPT_E_BAD_KEY_FILE_DECRYPT);
}

TEST_F(KeyFiles, MalformedFilesAreRefused)
{
    const kvcrypt_key parent = fixedKey(6);
    const kvcrypt_key key = fixedKey(8);
    const kvcrypt_key_file good = symmetricFile(parent, key, "a");
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each gets a
        // fresh copy of the good file, so changes do not add up from case to case.
        void (*alter)(kvcrypt_key_file&);
        int32_t rc;
    };
    // Wrong header fields and lengths must be reported as format errors, while a changed nonce or
    // payload keeps the form intact and must fail in decryption. The length 560 is one more than
    // the largest top-level file in these tests, and the highest 64-bit value would wrap round if
    // the reader added to it before checking. The payload length 0x7f says 127 where 128 bytes
    // follow.
    const Case cases[] = {
        {"magic", [](kvcrypt_key_file& f) { f.data[0] = 'X'; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"version", [](kvcrypt_key_file& f) { f.data[4] = 6; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"byte 6", [](kvcrypt_key_file& f) { f.data[6] = 1; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"kind", [](kvcrypt_key_file& f) { f.data[7] = 2; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"reserved", [](kvcrypt_key_file& f) { f.data[10] = 1; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"extended", [](kvcrypt_key_file& f) { f.length += 1; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"truncated", [](kvcrypt_key_file& f) { f.length = 100; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"header only", [](kvcrypt_key_file& f) { f.length = 5; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"empty", [](kvcrypt_key_file& f) { f.length = 0; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"oversized", [](kvcrypt_key_file& f) { f.length = 560; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"huge", [](kvcrypt_key_file& f) { f.length = ~uint64_t{0}; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"payload length", [](kvcrypt_key_file& f) { f.data[60] = 0x7f; }, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"nonce", [](kvcrypt_key_file& f) { f.data[12] ^= 1; }, KVCRYPT_E_BAD_KEY_FILE_DECRYPT},
        {"payload bit", [](kvcrypt_key_file& f) { f.data[100] ^= 1; }, KVCRYPT_E_BAD_KEY_FILE_DECRYPT},
    };
    for (const Case& c : cases) {
        kvcrypt_key_file file = good;
        c.alter(file);
        kvcrypt_key out{};
        EXPECT_EQ(kvcrypt_dec_key_from_file(&parent, &file, "a", &out), c.rc) << c.what;
    }
    kvcrypt_key out{};
    // The file is intact in both calls, so the result depends on the name alone.
    EXPECT_EQ(kvcrypt_dec_key_from_file(&parent, &good, std::string(256, 'a').c_str(), &out),
              KVCRYPT_E_NAME_LEN_EXCEEDED);
    EXPECT_EQ(kvcrypt_dec_key_from_file(&parent, &good, "", &out), KVCRYPT_E_INVALID_PLAIN_NAME);
}

// Owns a key pair and releases it when the test ends, also when a failed ASSERT returns early. The
// pair starts zeroed so that cleanup can run on one that was never filled. Do not copy a holder:
// both copies would release the same key.
struct PairHolder {
    kvcrypt_key_pair pair{};
    ~PairHolder() { kvcrypt_cleanup_key_pair(&pair); }
};

// Top-level files are encrypted to a public key, carry the plain name inside, and are bound to the
// random directory name given at writing.
TEST_F(KeyFiles, TopLevelFilesOpenOnlyWithTheirPairAndName)
{
    PairHolder mine;
    PairHolder theirs;
    ASSERT_EQ(kvcrypt_generate_key_pair(&mine.pair), KVCRYPT_OK);
    ASSERT_EQ(kvcrypt_generate_key_pair(&theirs.pair), KVCRYPT_OK);
    char rand[32];
    // One byte too few: the name has 31 characters and a terminator. The failed call writes 32
    // into size, and the next call relies on that value.
    size_t size = 31;
    EXPECT_EQ(kvcrypt_get_rand_dir_name(&size, rand), KVCRYPT_E_BUFFER_SIZE);
    EXPECT_EQ(size, 32u);
    ASSERT_EQ(kvcrypt_get_rand_dir_name(&size, rand), KVCRYPT_OK);
    ASSERT_EQ(std::strlen(rand), 31u);
    EXPECT_EQ(std::string(rand).substr(0, 9), "D_KvTLRN_");
    // The prefix takes 9 characters and ".c" takes 2, which leaves 20 random ones at positions 9
    // to 28.
    EXPECT_EQ(std::string(rand).substr(29), ".c");
    const kvcrypt_key key = fixedKey(10);
    struct Case {
        size_t nameLength;
        uint64_t fileLength;
    };
    // The lengths fit 62 header bytes and an ECIES message over 128 + name length bytes. For a
    // name of 128 that is 256 plain bytes, already whole 16-byte blocks, and padding still adds
    // one: 16 * 17. The message puts 97 + 16 bytes in front of it, so the file has 447.
    for (const Case c : {Case{1, 319}, Case{128, 62 + 97 + 16 + 16 * 17}, Case{255, 559}}) {
        const std::string plain(c.nameLength, 'd');
        kvcrypt_key_file file;
        ASSERT_EQ(kvcrypt_enc_tl_key_to_file(&mine.pair, &key, plain.c_str(), rand, &file), KVCRYPT_OK);
        EXPECT_EQ(file.length, c.fileLength);
        char name[256];
        size_t nameSize = sizeof name;
        kvcrypt_key back{};
        ASSERT_EQ(kvcrypt_dec_tl_key_from_file(&mine.pair, &file, rand, &nameSize, name, &back), KVCRYPT_OK);
        EXPECT_EQ(name, plain);
        // Reading returns the name stored in the file, and its size counts the terminator.
        EXPECT_EQ(nameSize, c.nameLength + 1);
        EXPECT_EQ(std::memcmp(&back, &key, sizeof key), 0);
    }
    kvcrypt_key_file file;
    ASSERT_EQ(kvcrypt_enc_tl_key_to_file(&mine.pair, &key, "Private", rand, &file), KVCRYPT_OK);
    char name[256];
    size_t nameSize = sizeof name;
    kvcrypt_key back{};
    EXPECT_EQ(kvcrypt_dec_tl_key_from_file(&theirs.pair, &file, rand, &nameSize, name, &back), KVCRYPT_E_OPENSSL);
    std::string otherRand = rand;
    // Changes one character in the random part. Choosing between two letters makes sure that the
    // new one differs from whatever was drawn.
    otherRand[10] = otherRand[10] == 'x' ? 'y' : 'x';
    EXPECT_EQ(kvcrypt_dec_tl_key_from_file(&mine.pair, &file, otherRand.c_str(), &nameSize, name, &back),
              KVCRYPT_E_BAD_KEY_FILE_DECRYPT);
    // Prefix and suffix are right here and only the length is wrong, which the reader reports with
    // a code of its own.
    EXPECT_EQ(kvcrypt_dec_tl_key_from_file(&mine.pair, &file, "D_KvTLRN_short.c", &nameSize, name, &back),
              KVCRYPT_E_NAME_LEN_EXCEEDED);
    // The symmetric reader refuses the asymmetric kind and the reverse.
    EXPECT_EQ(kvcrypt_dec_key_from_file(&key, &file, "Private", &back), KVCRYPT_E_BAD_KEY_FILE_FORMAT);
    const kvcrypt_key_file sym = symmetricFile(key, key, "Private");
    EXPECT_EQ(kvcrypt_dec_tl_key_from_file(&mine.pair, &sym, rand, &nameSize, name, &back),
              KVCRYPT_E_BAD_KEY_FILE_FORMAT);
    // A public-only pair can write but not read.
    uint8_t pub[66];
    size_t pubSize = sizeof pub;
    ASSERT_EQ(kvcrypt_export_public_key(&mine.pair, &pubSize, pub), KVCRYPT_OK);
    PairHolder publicOnly;
    ASSERT_EQ(kvcrypt_import_public_key(pubSize, pub, &publicOnly.pair), KVCRYPT_OK);
    EXPECT_EQ(kvcrypt_dec_tl_key_from_file(&publicOnly.pair, &file, rand, &nameSize, name, &back),
              KVCRYPT_E_PUBKEY_NO_DECRYPTION);
    // Writing needs only the public key. The full pair then reads the file, which shows that the
    // import kept the same public point.
    ASSERT_EQ(kvcrypt_enc_tl_key_to_file(&publicOnly.pair, &key, "Shared", rand, &file), KVCRYPT_OK);
    EXPECT_EQ(kvcrypt_dec_tl_key_from_file(&mine.pair, &file, rand, &nameSize, name, &back), KVCRYPT_OK);
    EXPECT_STREQ(name, "Shared");
    // Random names of the wrong form.
    EXPECT_EQ(kvcrypt_enc_tl_key_to_file(&mine.pair, &key, "x", std::string(rand).substr(1).c_str(), &file),
              KVCRYPT_E_INVALID_RAND_NAME);
    std::string dotD = rand;
    // Position 30 is the last character, so the suffix becomes ".d" while length and prefix stay
    // right.
    dotD[30] = 'd';
    EXPECT_EQ(kvcrypt_enc_tl_key_to_file(&mine.pair, &key, "x", dotD.c_str(), &file), KVCRYPT_E_INVALID_RAND_NAME);
}

// Checks the form of the derived key file names and that size serves as both input and output. It
// is set again before calls that need the full buffer, because a call replaces it with the size it
// needed.
TEST_F(KeyFiles, TopLevelAndSharedKeyFileNames)
{
    char out[128];
    size_t size = sizeof out;
    ASSERT_EQ(kvcrypt_get_tl_dir_key_name("12345678", &size, out), KVCRYPT_OK);
    // The fixed part in braces with its full stop takes 39 characters, the derived part 10 and
    // ".0.k" 4, together 53.
    EXPECT_EQ(std::strlen(out), 53u);
    EXPECT_EQ(size, 54u);
    EXPECT_EQ(std::string(out).substr(0, 39), "{B72CB30E-D9C5-4475-8BD2-664E03A5DF62}.");
    EXPECT_EQ(std::string(out).substr(49), ".0.k");
    size = sizeof out;
    EXPECT_EQ(kvcrypt_get_tl_dir_key_name(std::string(33, '1').c_str(), &size, out), KVCRYPT_E_INVALID_PARAM);
    size = 10;
    EXPECT_EQ(kvcrypt_get_tl_dir_key_name("12345678", &size, out), KVCRYPT_E_BUFFER_SIZE);
    EXPECT_EQ(size, 54u);
    size = sizeof out;
    ASSERT_EQ(kvcrypt_get_shared_dir_key_name("share", &size, out), KVCRYPT_OK);
    EXPECT_EQ(std::string(out).front(), 'C');
    size = sizeof out;
    ASSERT_EQ(kvcrypt_get_shared_file_key_name("share", "A0123456789.0.d", &size, out), KVCRYPT_OK);
    // A shared file's key name takes over the "A" and E of the data file name, with the full stop
    // after them. A name that starts with "B" is a directory's and is refused.
    EXPECT_EQ(std::string(out).substr(0, 12), "A0123456789.");
    EXPECT_EQ(kvcrypt_get_shared_file_key_name("share", "B0123456789.0.d", &size, out), KVCRYPT_E_INVALID_PARAM);
}

// A private blob has 49 bytes and starts with 0x20. Exports of one pair differ by their salt, so
// equality is checked through the public key and not by comparing blobs.
TEST_F(KeyPairs, BlobsRoundTripAndRefuseWhatIsNotTheirs)
{
    PairHolder pair;
    ASSERT_EQ(kvcrypt_generate_key_pair(&pair.pair), KVCRYPT_OK);
    uint8_t pub[66];
    size_t pubSize = sizeof pub;
    ASSERT_EQ(kvcrypt_export_public_key(&pair.pair, &pubSize, pub), KVCRYPT_OK);
    Bytes plainBlob(49);
    size_t size = 10;
    EXPECT_EQ(kvcrypt_export_key_pair(&pair.pair, nullptr, &size, plainBlob.data()), KVCRYPT_E_BUFFER_SIZE);
    EXPECT_EQ(size, 49u);
    ASSERT_EQ(kvcrypt_export_key_pair(&pair.pair, nullptr, &size, plainBlob.data()), KVCRYPT_OK);
    EXPECT_EQ(plainBlob[0], 0x20);
    Bytes again(49);
    ASSERT_EQ(kvcrypt_export_key_pair(&pair.pair, nullptr, &size, again.data()), KVCRYPT_OK);
    EXPECT_NE(plainBlob, again); // a new salt
    Bytes locked(49);
    ASSERT_EQ(kvcrypt_export_key_pair(&pair.pair, "correct horse", &size, locked.data()), KVCRYPT_OK);
    // The cast gives both pairs the same type, without which the braced list could not be deduced
    // for the loop.
    for (const auto& [blob, password] : {std::pair{plainBlob, static_cast<const char*>(nullptr)},
                                         std::pair{locked, "correct horse"}}) {
        PairHolder back;
        ASSERT_EQ(kvcrypt_import_key_pair(blob.size(), blob.data(), password, &back.pair), KVCRYPT_OK);
        EXPECT_EQ(back.pair.public_key_only, 0u);
        uint8_t backPub[66];
        size_t backSize = sizeof backPub;
        ASSERT_EQ(kvcrypt_export_public_key(&back.pair, &backSize, backPub), KVCRYPT_OK);
        // The public point is computed from the private scalar, so equal public blobs show that
        // the scalar survived the round trip.
        EXPECT_EQ(std::memcmp(pub, backPub, 66), 0);
    }
    struct Case {
        const char* what;
        Bytes blob;
        const char* password;
        int32_t rc;
    };
    Bytes header30 = plainBlob;
    header30[0] = 0x30;
    Bytes flipped = plainBlob;
    flipped[5] ^= 1;
    // A wrong length or first byte is a format error. A wrong password or a changed scalar keeps
    // the form valid and is noticed only through the hash bytes stored with the scalar.
    const Case cases[] = {
        {"no password", locked, nullptr, KVCRYPT_E_OPENSSL},
        {"wrong password", locked, "correct horsf", KVCRYPT_E_OPENSSL},
        {"48 bytes", Bytes(plainBlob.begin(), plainBlob.end() - 1), nullptr, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"header 0x30", header30, nullptr, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"public as private", Bytes(pub, pub + 66), nullptr, KVCRYPT_E_BAD_KEY_FILE_FORMAT},
        {"flipped scalar", flipped, nullptr, KVCRYPT_E_OPENSSL},
        {"zero scalar", [] {
             Bytes zero(49, 0);
             zero[0] = 0x20;
             return zero;
         }(), nullptr, KVCRYPT_E_OPENSSL},
    };
    for (const Case& c : cases) {
        PairHolder back;
        EXPECT_EQ(kvcrypt_import_key_pair(c.blob.size(), c.blob.data(), c.password, &back.pair), c.rc) << c.what;
        // A failed import must leave no key behind, or the holder would release something the
        // library had already dropped.
        EXPECT_EQ(back.pair.key_data, nullptr) << c.what;
    }
    // A public-only pair can encrypt, and cannot export a private blob.
    PairHolder publicOnly;
    ASSERT_EQ(kvcrypt_import_public_key(pubSize, pub, &publicOnly.pair), KVCRYPT_OK);
    EXPECT_EQ(publicOnly.pair.public_key_only, 1u);
    size = 49;
    EXPECT_EQ(kvcrypt_export_key_pair(&publicOnly.pair, nullptr, &size, again.data()),
              KVCRYPT_E_PUBKEY_NO_DECRYPTION);
    Bytes notOnCurve(pub, pub + 66);
    // Byte 40 lies in the y coordinate: the blob has a header byte, a form byte, then 32 bytes
    // each of x and y. For a given x only y and p - y are on the curve, and these differ in
    // parity. The flipped bit is not the lowest one of y, so the new value can be neither.
    notOnCurve[40] ^= 1;
    PairHolder bad;
    EXPECT_EQ(kvcrypt_import_public_key(notOnCurve.size(), notOnCurve.data(), &bad.pair), KVCRYPT_E_OPENSSL);
}

// Tampering with any field must give the same result code, so that the answer does not tell which
// check failed.
TEST_F(KeyPairs, EciesSizesAndTampering)
{
    PairHolder pair;
    ASSERT_EQ(kvcrypt_generate_key_pair(&pair.pair), KVCRYPT_OK);
    // A message is 65 bytes of point, 32 of MAC, 16 of IV and the padded text. 129 plain bytes pad
    // to 144, and 113 + 144 = 257. The lengths 129 and 383 are those of top-level files with names
    // of 1 and 255 characters.
    for (const auto& [plainLength, messageLength] : {std::pair{129u, 257u}, std::pair{383u, 497u}, std::pair{1u, 129u}}) {
        const Bytes plain = patternBytes(plainLength, plainLength);
        size_t size = 0;
        // A null output with size 0 asks for the length needed, which the second call then uses.
        ASSERT_EQ(kvcrypt_ec_encrypt(pair.pair.key_data, plain.size(), plain.data(), &size, nullptr),
                  KVCRYPT_E_BUFFER_SIZE);
        ASSERT_EQ(size, messageLength);
        Bytes message(size);
        ASSERT_EQ(kvcrypt_ec_encrypt(pair.pair.key_data, plain.size(), plain.data(), &size, message.data()),
                  KVCRYPT_OK);
        Bytes back(plain.size());
        size_t backSize = back.size();
        ASSERT_EQ(kvcrypt_ec_decrypt(pair.pair.key_data, message.size(), message.data(), &backSize, back.data()),
                  KVCRYPT_OK);
        EXPECT_EQ(back, plain);
        // Hits the first and last byte of the point's form and coordinates, of the MAC at 65 to 96
        // and of the IV at 97 to 112, and the last byte of the ciphertext.
        for (size_t at : {size_t{0}, size_t{1}, size_t{64}, size_t{65}, size_t{96}, size_t{97}, size_t{112},
                          message.size() - 1}) {
            Bytes bad = message;
            bad[at] ^= 0x10;
            backSize = back.size();
            EXPECT_EQ(kvcrypt_ec_decrypt(pair.pair.key_data, bad.size(), bad.data(), &backSize, back.data()),
                      KVCRYPT_E_OPENSSL)
                << at;
        }
        backSize = back.size();
        // 96 bytes end one byte before the MAC is complete, so the length must be checked before
        // the fields are read.
        EXPECT_EQ(kvcrypt_ec_decrypt(pair.pair.key_data, 96, message.data(), &backSize, back.data()),
                  KVCRYPT_E_OPENSSL);
    }
}

// An ephemeral point plus a point of order 2 passes every other check when
// the private scalar is even: only the subgroup check refuses it, which
// keeps a sender from learning the scalar's low bits from our answers.
TEST_F(KeyPairs, EciesRefusesPointsOutsideThePrimeOrderSubgroup)
{
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> group(get_ec_group_253(), EC_GROUP_free);
    ASSERT_TRUE(group);
    auto newPoint = [&] { return std::unique_ptr<EC_POINT, void (*)(EC_POINT*)>(EC_POINT_new(group.get()), EC_POINT_free); };
    // A private scalar divisible by the cofactor.
    Bytes blob(49, 0);
    blob[0] = 0x20;
    // 0x48 is 72, a multiple of the cofactor 8. It is the last byte of the scalar, and the 0x17
    // stands far from that end, so the whole scalar is divisible by 8.
    blob[32] = 0x48;
    blob[20] = 0x17;
    uint8_t hash[32];
    ASSERT_EQ(kvcrypt_detail::digest(kvcrypt_detail::session()->sha256, blob.data() + 1, 32, nullptr, 0, hash),
              KVCRYPT_OK);
    // The import accepts the scalar only with the first 8 bytes of its SHA-256 behind it. The
    // remaining 8 bytes of the blob stay zero.
    std::memcpy(blob.data() + 33, hash, 8);
    PairHolder own;
    ASSERT_EQ(kvcrypt_import_key_pair(blob.size(), blob.data(), nullptr, &own.pair), KVCRYPT_OK);
    uint8_t pubBlob[66];
    size_t pubSize = sizeof pubBlob;
    ASSERT_EQ(kvcrypt_export_public_key(&own.pair, &pubSize, pubBlob), KVCRYPT_OK);
    auto pub = newPoint();
    ASSERT_EQ(EC_POINT_oct2point(group.get(), pub.get(), pubBlob + 1, 65, ctx.get()), 1);

    // The point of order 2: Montgomery (0, 0), that is x = A/3, y = 0.
    BIGNUM* p = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(group.get(), p, nullptr, nullptr, ctx.get()), 1);
    BIGNUM* x = BN_new();
    BIGNUM* three = BN_new();
    BN_set_word(three, 3);
    // Division by 3 is done modulo p, as a multiplication by the inverse of 3.
    BIGNUM* inv3 = BN_mod_inverse(nullptr, three, p, ctx.get());
    BN_set_word(x, 486662);
    BN_mod_mul(x, x, inv3, p, ctx.get());
    BIGNUM* zero = BN_new();
    BN_zero(zero);
    auto t = newPoint();
    // OpenSSL refuses coordinates that are not on the curve, so success here confirms the point.
    // With y = 0 it is its own negative, which gives it order 2.
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group.get(), t.get(), x, zero, ctx.get()), 1);

    // Builds a complete ECIES message by hand. With addT the point sent is R + T, while the secret
    // is still computed from R alone. The receiver multiplies by an even scalar, T vanishes, and
    // both sides reach the same secret.
    auto forge = [&](bool addT) {
        BIGNUM* e = BN_new();
        BN_set_word(e, 123456789);
        auto r = newPoint();
        EXPECT_EQ(EC_POINT_mul(group.get(), r.get(), e, nullptr, nullptr, ctx.get()), 1);
        if (addT) {
            EXPECT_EQ(EC_POINT_add(group.get(), r.get(), r.get(), t.get(), ctx.get()), 1);
        }
        auto s = newPoint();
        EXPECT_EQ(EC_POINT_mul(group.get(), s.get(), nullptr, pub.get(), e, ctx.get()), 1);
        BN_free(e);
        Bytes message(65 + 32 + 16 + 16);
        EXPECT_EQ(EC_POINT_point2oct(group.get(), r.get(), POINT_CONVERSION_UNCOMPRESSED, message.data(), 65,
                                     ctx.get()),
                  65u);
        BIGNUM* sx = BN_new();
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), s.get(), sx, nullptr, ctx.get()), 1);
        uint8_t shared[32];
        // Pads to a fixed 32 bytes. A coordinate with leading zeros would otherwise come out
        // shorter and give a different hash.
        BN_bn2binpad(sx, shared, 32);
        BN_free(sx);
        uint8_t keys[64];
        // Hashes the secret together with the point as it is sent, T included, so that the keys
        // match those the receiver derives. The first 32 bytes encrypt and the last 32 are the MAC
        // key.
        EXPECT_EQ(kvcrypt_detail::digest(kvcrypt_detail::session()->sha512, shared, 32, message.data(), 65, keys),
                  KVCRYPT_OK);
        const Bytes plain{'h', 'i'};
        std::fill(message.begin() + 97, message.begin() + 113, 0x42); // IV
        size_t length = 0;
        EXPECT_EQ(kvcrypt_detail::aes256CbcPadded(true, keys, message.data() + 97, plain.data(), plain.size(),
                                                  message.data() + 113, &length),
                  KVCRYPT_OK);
        // The MAC covers the IV and the one ciphertext block, 16 + 16 bytes, so it must be
        // computed after both are in place.
        EXPECT_EQ(kvcrypt_detail::hmacSha256(keys + 32, 32, message.data() + 97, 32, message.data() + 65),
                  KVCRYPT_OK);
        return message;
    };
    uint8_t out[16];
    size_t size = sizeof out;
    // The control: the same construction without T must be accepted. Only then does the refusal
    // below show that the point was the reason and not a mistake in the forged message.
    const Bytes honest = forge(false);
    ASSERT_EQ(kvcrypt_ec_decrypt(own.pair.key_data, honest.size(), honest.data(), &size, out), KVCRYPT_OK);
    EXPECT_EQ(size, 2u);
    const Bytes hostile = forge(true);
    size = sizeof out;
    EXPECT_EQ(kvcrypt_ec_decrypt(own.pair.key_data, hostile.size(), hostile.data(), &size, out), KVCRYPT_E_OPENSSL);
    BN_free(p);
    BN_free(x);
    BN_free(three);
    BN_free(inv3);
    BN_free(zero);
}

// Follows a password share from its creation to the opened key. The opening side needs only the
// password, the texts in post and the response computed from them.
TEST_F(KeyPairs, PasswordShareOpensTheSameKey)
{
    PairHolder pair;
    ASSERT_EQ(kvcrypt_generate_key_pair(&pair.pair), KVCRYPT_OK);
    char post[85];
    ASSERT_EQ(kvcrypt_prepare_post_share("s3cret", &pair.pair, post), KVCRYPT_OK);
    // The buffer holds three terminated texts one after another, at 0, 11 and 32. Their 10, 20 and
    // 52 characters with three terminators fill the 85 bytes exactly.
    EXPECT_EQ(std::strlen(post), 10u);
    EXPECT_EQ(std::strlen(post + 11), 20u);
    EXPECT_EQ(std::strlen(post + 32), 52u);
    uint8_t response[93];
    ASSERT_EQ(kvcrypt_get_share_calc_response("s3cret", post, response), KVCRYPT_OK);
    PairHolder opened;
    ASSERT_EQ(kvcrypt_get_share_dec_sharekey(post + 32, response, &opened.pair), KVCRYPT_OK);
    uint8_t a[66];
    uint8_t b[66];
    size_t size = 66;
    ASSERT_EQ(kvcrypt_export_public_key(&pair.pair, &size, a), KVCRYPT_OK);
    ASSERT_EQ(kvcrypt_export_public_key(&opened.pair, &size, b), KVCRYPT_OK);
    EXPECT_EQ(std::memcmp(a, b, 66), 0);
    // A wrong password still gives a response without error. It is noticed only when the share key
    // is decrypted with that response.
    ASSERT_EQ(kvcrypt_get_share_calc_response("s3cres", post, response), KVCRYPT_OK);
    PairHolder wrong;
    EXPECT_EQ(kvcrypt_get_share_dec_sharekey(post + 32, response, &wrong.pair), KVCRYPT_E_BAD_KEY_FILE_DECRYPT);
    EXPECT_EQ(kvcrypt_get_share_calc_response("s3cret", "short", response), KVCRYPT_E_INVALID_PARAM);
    EXPECT_EQ(kvcrypt_get_share_dec_sharekey("short", response, &wrong.pair), KVCRYPT_E_INVALID_PARAM);
}

TEST_F(Texts, ResultTextsBase85AndCipherArguments)
{
    EXPECT_STREQ(kvcrypt_strerror(0), "No error");
    EXPECT_STREQ(kvcrypt_strerror(-1100), "Data from an overflow file is expected");
    EXPECT_STREQ(kvcrypt_strerror(-1014), "MAC of a data block did not match expectation.");
    // Codes without a text, and positive ones, must give a fixed text, so callers can print the
    // result for whatever code they hold.
    EXPECT_STREQ(kvcrypt_strerror(-1017), "Unknown error");
    EXPECT_STREQ(kvcrypt_strerror(1), "Unknown error");
    // Four bytes become 5 characters, and a rest of one to three bytes takes one character more
    // than it has bytes. Five bytes therefore give 5 + 2 = 7.
    for (const auto& [bytes, chars] : {std::pair{4u, 5u}, std::pair{5u, 7u}, std::pair{6u, 8u}, std::pair{7u, 9u},
                                       std::pair{8u, 10u}, std::pair{0u, 0u}}) {
        const Bytes in = patternBytes(bytes, bytes);
        char out[16];
        size_t size = sizeof out;
        const uint8_t none = 0;
        // The data pointer of an empty vector may be null, so the empty case passes the address of
        // a real byte instead.
        ASSERT_EQ(base85_encode(base85_filename_alphabet, bytes ? in.data() : &none, bytes, out, &size), 0);
        // Encoding counts the terminator in size, whereas decoding takes the number of characters
        // without it.
        EXPECT_EQ(size, chars + 1);
        Bytes back(16);
        size_t backSize = back.size();
        ASSERT_EQ(base85_decode(base85_filename_values, out, chars, back.data(), &backSize), 0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(backSize)), in);
    }
    const Bytes four = patternBytes(4, 1);
    char exact[5];
    size_t size = 5;
    EXPECT_EQ(base85_encode(base85_filename_alphabet, four.data(), 4, exact, &size), BASE85_E_BUFFER_SIZE);
    EXPECT_EQ(size, 6u);
    uint8_t out[8];
    size_t outSize = sizeof out;
    EXPECT_EQ(base85_decode(base85_filename_values, "00.00", 5, out, &outSize), BASE85_E_INVALID_CHAR);
    EXPECT_EQ(base85_decode(base85_filename_values, "00/00", 5, out, &outSize), BASE85_E_INVALID_CHAR);
    outSize = sizeof out;
    ASSERT_EQ(base85_decode(base85_filename_values, "0000000", 7, out, &outSize), 0);
    EXPECT_EQ(outSize, 5u);
    outSize = sizeof out;
    // Six characters are one full group and a single one left over, which is too little for a
    // byte. The decoder accepts it and returns only 4 bytes.
    ASSERT_EQ(base85_decode(base85_filename_values, "000000", 6, out, &outSize), 0);
    EXPECT_EQ(outSize, 4u);
    // Both alphabets: 85 distinct characters, tables that invert them.
    for (const auto& [alphabet, values] : {std::pair{base85_filename_alphabet, base85_filename_values},
                                           std::pair{base85_password_alphabet, base85_password_values}}) {
        ASSERT_EQ(std::strlen(alphabet), 85u);
        int mapped = 0;
        // The tables start at the space character, 32, and hold 0xFF for characters outside the
        // alphabet. 85 mapped characters that each lead back to themselves in a string of 85 leave
        // no room for a duplicate.
        for (int c = 32; c < 127; ++c) {
            if (values[c - 32] != 0xFF) {
                ++mapped;
                EXPECT_EQ(alphabet[values[c - 32]], c);
            }
        }
        EXPECT_EQ(mapped, 85);
    }
    // Encoded names become file names, so the alphabet must avoid the characters Windows forbids.
    // It must also avoid the full stop, which marks where E ends.
    for (char forbidden : std::string("./\\:*?\"<>|")) {
        EXPECT_EQ(std::strchr(base85_filename_alphabet, forbidden), nullptr) << forbidden;
    }
    Bytes buffer(16, 1);
    const Bytes key(32, 2);
    const Bytes iv(16, 3);
    EXPECT_EQ(process_buff(1, 1, key.data(), iv.data(), buffer.data(), buffer.data(), 16), KVCRYPT_E_INVALID_PARAM);
    Bytes twelve(12);
    // 12 is a multiple of neither 8 nor 16, so the data cannot be whole cipher blocks.
    EXPECT_EQ(process_buff(1, 2, key.data(), iv.data(), buffer.data(), twelve.data(), 12), KVCRYPT_E_OPENSSL);
    EXPECT_EQ(process_buff(1, 3, key.data(), iv.data(), buffer.data(), twelve.data(), 8), KVCRYPT_E_INVALID_PARAM);
    EXPECT_EQ(kvcrypt_generate_key(nullptr), KVCRYPT_E_NULL_PARAM);
}

} // namespace
} // namespace kvcrypt_test
