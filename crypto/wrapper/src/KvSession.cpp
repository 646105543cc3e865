/*
 * Counts the holders of the library's process-wide session, starting it with the first and
 * finishing it with the last. One mutex guards the count and both library calls.
 */
#include "KvSession.h"

#include <KorvanaCrypto/CryptoLog.h>
#include <KorvanaCrypto/KvCryptLibError.h>

#include <kvcrypt/kvcrypt.h>

#include <cstddef>
#include <mutex>

namespace korvana::crypto {

namespace {

std::mutex& sessionMutex()
{
    // Created on first use, so a holder made during static initialization finds it ready.
    static std::mutex mutex;
    return mutex;
}

std::size_t sessionHolders = 0;

} // namespace

// Each call adds a holder, while copies of the returned pointer share one.
std::shared_ptr<KvSession> KvSession::acquire() { return std::shared_ptr<KvSession>(new KvSession()); }

KvSession::KvSession()
{
    // Held across the start, so a second holder cannot proceed before the first one's start has
    // returned.
    std::lock_guard lock(sessionMutex());
    if (sessionHolders++ == 0) {
        if (const auto result = kvcrypt_start_session(); result != 0) {
            // Every library call fails until a later start succeeds.
            makeKvCryptLibError(result, "kvcrypt_start_session");
        } else {
            Log::Channel::Crypto::status().info("kvcrypt session started");
        }
    }
}

KvSession::~KvSession()
{
    std::lock_guard lock(sessionMutex());
    if (--sessionHolders == 0) {
        kvcrypt_finish_session();
        Log::Channel::Crypto::status().info("kvcrypt session finished");
    }
}

bool KvSession::isRunning()
{
    std::lock_guard lock(sessionMutex());
    return sessionHolders > 0;
}

} // namespace korvana::crypto
