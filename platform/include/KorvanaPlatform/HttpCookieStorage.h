#pragma once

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

    /// For the transfer engine.
    detail::CookieShare& share() const noexcept { return *share_; }

private:
    std::unique_ptr<detail::CookieShare> share_;
};

} // namespace korvana::platform
