#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/KorvanaRequest.h>

#include <exception>
#include <memory>
#include <source_location>

namespace korvana::api::operations {

/// Hands a failure found before anything was sent to the caller, at once.
template <class T>
void failAtOnce(const APICompletion<T>& completion, APIError error)
{
    if (completion) {
        completion(std::unexpected(std::move(error)));
    }
}

/// Makes a request with `make` (which picks the endpoint, fills a builder
/// and builds it) and starts it, naming the caller's call site. A failure
/// while making or starting it reaches `completion` at once and no handle is
/// returned; the request itself then never calls its own completion, so the
/// caller hears exactly once either way.
template <class T, class Make>
std::shared_ptr<APICancelable> startRequest(const APICompletion<T>& completion, Make&& make,
                                            std::source_location where = std::source_location::current())
{
    try {
        std::shared_ptr<KorvanaRequestProtocol> request = make();
        return request->perform(where);
    } catch (const APIError& error) {
        failAtOnce(completion, error);
    } catch (const std::exception& error) {
        failAtOnce(completion, APIError::unknown(std::nullopt, error.what()));
    }
    return nullptr;
}

} // namespace korvana::api::operations
