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
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieShare::~CookieShare() { curl_share_cleanup(share_); }

void CookieShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
{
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

} // namespace korvana::platform
