#pragma once

#include <KorvanaAPI/APIError.h>

#include <KorvanaCommon/Result.h>

#include <functional>

namespace korvana::api {

/// The completion of a facade operation: the success value or an `APIError`.
/// Called exactly once: at once on the calling thread for a failure found
/// before anything is sent, else on the response queue of the session manager.
template <class T>
using APICompletion = std::function<void(common::Result<T, APIError>)>;

} // namespace korvana::api
