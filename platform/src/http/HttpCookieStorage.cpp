/*
 * Keeps an in-memory cookie jar in a libcurl share handle and lets callers count or empty it
 * without running a transfer. Constructing a share first initialises libcurl, then installs the
 * lock callbacks before cookie sharing is turned on. Counting and clearing each attach a
 * short-lived easy handle to that share.
 */
#include "CookieShare.h"
#include "CurlGlobal.h"

#include <KorvanaPlatform/HttpCookieStorage.h>

#include <cstdlib>
#include <mutex>

namespace korvana::platform {

namespace detail {

void ensureCurlInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CookieShare::CookieShare()
{
    ensureCurlInitialized();
    share_ = curl_share_init();
    if (share_ == nullptr) {
        std::abort();
    }
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieShare::unlock);
    // The callbacks get this address back as `self`, so the object must not move while the share
    // lives.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

// libcurl refuses to free a share that an easy handle still uses, so attached handles must be
// cleaned up first.
CookieShare::~CookieShare() { curl_share_cleanup(share_); }

void CookieShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
{
    // One mutex per kind of data. The access kind is ignored, so readers exclude each other too.
    static_cast<CookieShare*>(self)->mutexes_.at(static_cast<std::size_t>(data)).lock();
}

void CookieShare::unlock(CURL*, curl_lock_data data, void* self)
{
    static_cast<CookieShare*>(self)->mutexes_.at(static_cast<std::size_t>(data)).unlock();
}

} // namespace detail

std::shared_ptr<HttpCookieStorage> HttpCookieStorage::shared()
{
    static const auto storage = create();
    return storage;
}

std::shared_ptr<HttpCookieStorage> HttpCookieStorage::create() { return std::make_shared<HttpCookieStorage>(); }

HttpCookieStorage::HttpCookieStorage()
    : share_(std::make_unique<detail::CookieShare>())
{
}

HttpCookieStorage::~HttpCookieStorage() = default;

namespace {

/// A transfer handle attached to the jar, for reading or changing the jar
/// outside a transfer; libcurl takes the jar's lock for each access.
struct JarHandle {
    explicit JarHandle(const detail::CookieShare& share)
        : easy(curl_easy_init())
    {
        if (easy == nullptr) {
            std::abort();
        }
        curl_easy_setopt(easy, CURLOPT_SHARE, share.handle());
    }
    ~JarHandle() { curl_easy_cleanup(easy); }
    JarHandle(const JarHandle&) = delete;
    JarHandle& operator=(const JarHandle&) = delete;

    CURL* easy;
};

} // namespace

std::size_t HttpCookieStorage::cookieCount() const
{
    JarHandle jar(*share_);
    curl_slist* cookies = nullptr;
    // The list is a copy that the caller must free; an empty jar yields a null list and so a count
    // of 0.
    if (curl_easy_getinfo(jar.easy, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) {
        return 0;
    }
    std::size_t count = 0;
    for (const curl_slist* item = cookies; item != nullptr; item = item->next) {
        ++count;
    }
    curl_slist_free_all(cookies);
    return count;
}

void HttpCookieStorage::removeAllCookies()
{
    JarHandle jar(*share_);
    // "ALL" is a libcurl command that erases every cookie held in memory, not a cookie line to
    // add.
    curl_easy_setopt(jar.easy, CURLOPT_COOKIELIST, "ALL");
}

} // namespace korvana::platform
