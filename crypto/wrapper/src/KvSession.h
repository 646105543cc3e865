#pragma once

#include <memory>

namespace korvana::crypto {

/// One holder of the encryption library's session. The session starts with the
/// first holder and finishes when the last is gone: every crypto manager holds
/// one, and so does every piece of work queued by it, so that a session never
/// ends under a running encryption or decryption.
class KvSession {
public:
    static std::shared_ptr<KvSession> acquire();
    ~KvSession();
    KvSession(const KvSession&) = delete;
    KvSession& operator=(const KvSession&) = delete;

    /// Whether a session is running now (for tests).
    static bool isRunning();

private:
    KvSession();
};

} // namespace korvana::crypto
