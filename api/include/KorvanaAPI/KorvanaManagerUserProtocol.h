#pragma once

#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/JSON.h>

#include <optional>

namespace korvana::api {

/// The user record.
class KorvanaManagerUserProtocol {
public:
    virtual ~KorvanaManagerUserProtocol() = default;

    /// GET `user`; completes with the first object of the answer's list, or
    /// with `unwrapping` when the list is empty.
    virtual void fetchUserInformation(const std::optional<JSONObject>& parameters,
                                      APICompletion<JSONObject> completion) = 0;
    /// GET `userMe`.
    virtual void fetchMyUserInformation(const std::optional<JSONObject>& parameters,
                                        APICompletion<JSONObject> completion) = 0;
};

} // namespace korvana::api
