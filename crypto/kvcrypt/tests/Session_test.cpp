// The library session: private to the library, shared by nested starts, and
// required by every operation.
#include "support/KvcryptTestSupport.h"

#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kvcrypt_test {
namespace {

// Deliberately outside KvcryptTest: these tests start and finish sessions
// themselves.
TEST(KvcryptSession, PrivateSharedAndRequired)
{
    kvcrypt_key key;
    uint8_t in[16] = {};
    uint8_t out[16];
    EXPECT_EQ(kvcrypt_generate_key(&key), KVCRYPT_E_OPENSSL);
    EXPECT_EQ(process_buff(1, KVCRYPT_CIPHER_AES256_CTR, key.key_dat, key.nonce_key, in, out, 16), KVCRYPT_E_OPENSSL);

    // Blowfish comes from the legacy provider, loaded into the library's own
    // context only: the process's default context (TLS) does not change.
    const int legacyBefore = OSSL_PROVIDER_available(nullptr, "legacy");
    ASSERT_EQ(kvcrypt_start_session(), KVCRYPT_OK);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), legacyBefore);
    ASSERT_EQ(kvcrypt_start_session(), KVCRYPT_OK); // a second user shares it
    kvcrypt_finish_session();
    EXPECT_EQ(kvcrypt_generate_key(&key), KVCRYPT_OK);
    kvcrypt_file_name names;
    EXPECT_EQ(kvcrypt_enc_file_name(&key, "still running", &names), KVCRYPT_OK);
    kvcrypt_finish_session();
    EXPECT_EQ(kvcrypt_generate_key(&key), KVCRYPT_E_OPENSSL);
    EXPECT_EQ(kvcrypt_enc_file_name(&key, "after the end", &names), KVCRYPT_E_OPENSSL);
    kvcrypt_finish_session(); // one finish too many changes nothing
    ASSERT_EQ(kvcrypt_start_session(), KVCRYPT_OK);
    EXPECT_EQ(kvcrypt_generate_key(&key), KVCRYPT_OK);
    kvcrypt_finish_session();
}

// OpenSSL keeps state for each thread that drew random bytes from the
// library's context and releases it when the thread ends: a thread that
// made a key ends after another thread finished the session, and the next
// session works.
TEST(KvcryptSession, AThreadThatUsedTheSessionMayEndAfterTheSessionFinished)
{
    ASSERT_EQ(kvcrypt_start_session(), KVCRYPT_OK);
    std::promise<void> used;
    std::promise<void> finished;
    std::thread worker([&] {
        kvcrypt_key key;
        EXPECT_EQ(kvcrypt_generate_key(&key), KVCRYPT_OK);
        used.set_value();
        finished.get_future().wait();
    });
    used.get_future().wait();
    kvcrypt_finish_session();
    finished.set_value();
    worker.join();

    ASSERT_EQ(kvcrypt_start_session(), KVCRYPT_OK);
    kvcrypt_key key;
    EXPECT_EQ(kvcrypt_generate_key(&key), KVCRYPT_OK);
    kvcrypt_finish_session();
}

} // namespace
} // namespace kvcrypt_test
