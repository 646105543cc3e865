#pragma once

#include <cstddef>
#include <memory>

namespace korvana::platform {

namespace detail {
class CookieShare;
}

/// An in-memory cookie jar: cookies the servers set are sent back on later
/// requests of every session using the same storage. Nothing is written to disk.
class HttpCookieStorage {
public:
    /// The process-wide jar sessions use unless configured otherwise.
    static std::shared_ptr<HttpCookieStorage> shared();
    static std::shared_ptr<HttpCookieStorage> create();

    HttpCookieStorage();
    ~HttpCookieStorage();
    HttpCookieStorage(const HttpCookieStorage&) = delete;
    HttpCookieStorage& operator=(const HttpCookieStorage&) = delete;

    /// How many cookies the jar holds now.
    std::size_t cookieCount() const;
    /// Forgets every cookie (signing out); requests started afterwards send
    /// none until a server sets one again. Safe while transfers run.
    void removeAllCookies();

    /// For the transfer engine.
    detail::CookieShare& share() const noexcept { return *share_; }

private:
    std::unique_ptr<detail::CookieShare> share_;
};

} // namespace korvana::platform
