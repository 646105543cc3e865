#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace korvana::platform::detail {

/// A libcurl share handle holding an in-memory cookie jar. Sessions on
/// different threads use one jar, so the share locks its data with mutexes.
class CookieShare {
public:
    CookieShare();
    ~CookieShare();
    CookieShare(const CookieShare&) = delete;
    CookieShare& operator=(const CookieShare&) = delete;

    CURLSH* handle() const noexcept { return share_; }

private:
    static void lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
    static void unlock(CURL* handle, curl_lock_data data, void* self);

    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
    CURLSH* share_ = nullptr;
};

} // namespace korvana::platform::detail
