/*
 * Collects the details of a server call through chained add calls and turns them into a request
 * object with `build()`. A call begins at one of the `Endpoint` functions at the end, which checks
 * the result type and makes a builder holding a copy of the endpoint and the manager's token
 * refresher. `build()` gathers the shared fields into request data, adds the body or target its
 * kind of call needs, and wraps the typed completion so that it fits the untyped request object.
 * Input a builder finds missing or contradictory is thrown as an `APIError` out of `build()`,
 * before a request exists, so the completion does not hear of it. Builders hold plain fields
 * without a lock.
 */
#pragma once

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaRequest.h>
#include <KorvanaAPI/KorvanaUploadRequest.h>
#include <KorvanaAPI/UploadModels.h>

#include <KorvanaCommon/Result.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace korvana::api {

/// Merges two dictionaries; where both hold a key, the right one wins.
HeaderFields operator+(HeaderFields left, const HeaderFields& right);

/// Something that makes a request.
class RequestBuilder {
public:
    virtual ~RequestBuilder() = default;
    /// Makes the request, or throws `APIError`. Leaves the builder unchanged.
    virtual std::shared_ptr<KorvanaRequestProtocol> build() const = 0;
};

namespace detail {
/// Wraps a typed completion into the untyped one of the request object.
template <class T>
KorvanaRequest::Completion typedCompletion(std::function<void(common::Result<T, APIError>)> completion)
{
    // An empty completion stays empty. Wrapping it would give the request a function that looks
    // callable but throws `std::bad_function_call` when the answer arrives.
    if (!completion) {
        return {};
    }
    // The result is taken by value, so the error or the value can be moved on to the caller
    // without a copy.
    return [completion = std::move(completion)](VerifiedResult result) {
        if (!result) {
            completion(std::unexpected(std::move(result).error()));
            return;
        }
        // `get_if` gives null when the variant holds another alternative than `T`, so a wrong type
        // leads to the error below and not to an exception.
        if (auto* value = std::get_if<T>(&*result)) {
            completion(std::move(*value));
            return;
        }
        // A successful answer of the wrong type still completes, as an error naming the expected
        // type first and the received one second. Without this call the caller would wait for an
        // answer that never comes.
        completion(std::unexpected(APIError::unwrapping(
            fmt::format("success values type mismatch {} vs. {}", resultTypeName(resultTypeOf<T>),
                        resultTypeName(resultTypeOfValue(*result))))));
    };
}

/// Makes the details and the request data of a builder's call.
KorvanaRequestData makeRequestData(APIHostType hostType, const Endpoint& endpoint, HTTPMethod method,
                                   const HeaderFields& headerFields, const std::optional<Parameters>& parameters,
                                   const AccessTokenScope& scope, std::optional<double> timeoutInterval,
                                   const std::optional<BasicAuthentication>& authentication);
} // namespace detail

/// The fields every builder has. `Derived` is the concrete builder, so that
/// `add` calls chain on it.
template <class T, class Derived>
class BaseRequestBuilder : public RequestBuilder {
public:
    using Completion = std::function<void(common::Result<T, APIError>)>;

    // Endpoint and provider are fixed here for the builder's whole life; everything else can be
    // set or replaced until `build()` is called.
    BaseRequestBuilder(Endpoint forEndpoint, std::shared_ptr<KorvanaRequestTokenRefresherProvider> provider)
        : endpoint(std::move(forEndpoint))
        , tokenRefresherProvider(std::move(provider))
    {
    }

    Derived& addAccessTokenScope(AccessTokenScope scope)
    {
        accessTokenScope = std::move(scope);
        return self();
    }
    // Goes through `addParameters`, so its null rule holds here too: adding "a" as null leaves an
    // earlier "a" as it was.
    Derived& addParameter(const std::string& parameter, JSONValue value)
    {
        return addParameters(JSONObject{{parameter, std::move(value)}});
    }
    /// Merges the entries that are not null into `parameters` (a new value
    /// replaces an old one; a null never removes one).
    Derived& addParameters(const JSONObject& newParameters)
    {
        // Each entry is copied once, straight into its place.
        if (!parameters || !parameters->is_object()) {
            // Parameters that are unset or not an object are replaced by an empty object, because
            // entries can only be stored by key in an object. This happens even when nothing is
            // added afterwards, so the field then holds an empty object and no longer `nullopt`.
            parameters = JSONObject::object();
        }
        // Anything but an object adds nothing.
        if (newParameters.is_object()) {
            for (const auto& [key, value] : newParameters.items()) {
                // With {"a":1,"b":2} present, adding {"a":3,"b":null,"c":4} leaves
                // {"a":3,"b":2,"c":4}.
                if (!value.is_null()) {
                    (*parameters)[key] = value;
                }
            }
        }
        return self();
    }
    // A second value for the same key replaces the first; values are not joined.
    Derived& addHeader(const std::string& header, std::string value)
    {
        headerFields[header] = std::move(value);
        return self();
    }
    Derived& addHeaders(const HeaderFields& headers)
    {
        // The new headers stand on the right, so they win: {A:1} with {A:2, B:3} added becomes
        // {A:2, B:3}. Swapping the operands would let old values survive.
        headerFields = headerFields + headers;
        return self();
    }
    Derived& addAuthentication(BasicAuthentication credentials)
    {
        authentication = std::move(credentials);
        return self();
    }
    // There is one completion per builder: a later call replaces the earlier one, which is then
    // not called.
    Derived& addCompletion(Completion newCompletion)
    {
        completion = std::move(newCompletion);
        return self();
    }
    Derived& addTimeoutInterval(double seconds)
    {
        timeoutInterval = seconds;
        return self();
    }
    /// The elements of the stream's array in a decoded answer go to the
    /// stream as they are parsed.
    Derived& addArrayStream(std::shared_ptr<platform::JSONArrayStream> stream)
    {
        arrayStream = std::move(stream);
        return self();
    }
    /// A successful answer is read by `reader` where it can be (see
    /// `JSONAnswerReader`).
    Derived& addAnswerReader(std::shared_ptr<JSONAnswerReader> reader)
    {
        answerReader = std::move(reader);
        return self();
    }
    /// A successful answer (and a "not found") is read and completed on
    /// `queue`, straight from the transfer (see
    /// `KorvanaRequestData::answerQueue`).
    Derived& addAnswerQueue(std::shared_ptr<platform::DispatchQueue> queue)
    {
        answerQueue = std::move(queue);
        return self();
    }

    // Constant, because the result type was checked against this endpoint when the builder was
    // made by one of the `Endpoint` functions.
    const Endpoint endpoint;
    const std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider;
    std::optional<BasicAuthentication> authentication;
    Completion completion;
    // A call that names no scope is made for the user space.
    AccessTokenScope accessTokenScope = AccessTokenScope::userSpace();
    std::optional<Parameters> parameters;
    HeaderFields headerFields;
    std::optional<double> timeoutInterval;
    // Stream, reader and queue are shared pointers. Building twice from one builder gives two
    // requests that use the same three objects, not copies of them.
    std::shared_ptr<platform::JSONArrayStream> arrayStream;
    std::shared_ptr<JSONAnswerReader> answerReader;
    std::shared_ptr<platform::DispatchQueue> answerQueue;

protected:
    KorvanaRequestData requestData(HTTPMethod method, APIHostType hostType = APIHostType::korvana) const
    {
        // The three answer-handling fields are not arguments of `makeRequestData`, so they are set
        // on its result. A new field of the builder has to be carried over here as well, or it
        // never reaches the request.
        auto data = detail::makeRequestData(hostType, endpoint, method, headerFields, parameters, accessTokenScope,
                                            timeoutInterval, authentication);
        data.arrayStream = arrayStream;
        data.answerReader = answerReader;
        data.answerQueue = answerQueue;
        return data;
    }
    // The way to a `KorvanaRequest` for builders that need no request class of their own; download
    // and upload builders call `requestData` and create theirs directly. `dataType` is `nullopt`
    // when the call has no special body, sink or progress handler. The completion is copied, not
    // moved, so the builder can build again.
    std::shared_ptr<KorvanaRequestProtocol> plainRequest(HTTPMethod method,
                                                         std::optional<KorvanaRequestDataType> dataType,
                                                         APIHostType hostType = APIHostType::korvana) const
    {
        return KorvanaRequest::create(requestData(method, hostType), std::move(dataType), resultTypeOf<T>,
                                      tokenRefresherProvider, detail::typedCompletion<T>(completion));
    }

private:
    // The cast is valid only when `Derived` is the class that inherits from this base. It lets a
    // shared call such as `addHeader` return the concrete builder, so that `addProgress` can
    // follow in the same chain.
    Derived& self() { return static_cast<Derived&>(*this); }
};

// Gives a builder its two constructors. The name `T` is used as it stands, so the macro works only
// inside a class template whose parameter is called `T`. The one-argument form asks the manager
// for the token refresher when the builder is made, not when `build()` runs.
#define KORVANA_BUILDER_CONSTRUCTORS(Name)                                                                             \
    Name(Endpoint forEndpoint, std::shared_ptr<KorvanaRequestTokenRefresherProvider> provider)                        \
        : BaseRequestBuilder<T, Name<T>>(std::move(forEndpoint), std::move(provider))                                  \
    {                                                                                                                  \
    }                                                                                                                  \
    explicit Name(Endpoint forEndpoint)                                                                                \
        : Name(std::move(forEndpoint), KorvanaManager::tokenRefresherProvider())                                       \
    {                                                                                                                  \
    }

/// GET; the progress closure reaches calls whose result is raw data.
template <class T>
class GetRequestBuilder : public BaseRequestBuilder<T, GetRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(GetRequestBuilder);

    GetRequestBuilder& addProgress(ProgressHandler handler)
    {
        progress = std::move(handler);
        return *this;
    }
    /// The accepted body goes to `receiver` as it arrives (see
    /// `KorvanaStreamedBodyData`); a progress handler is then not used.
    GetRequestBuilder& addBodySink(std::shared_ptr<platform::HttpBodySink> receiver)
    {
        sink = std::move(receiver);
        return *this;
    }
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        // The sink is tested first, since a request carries a single data type: with both set, the
        // progress handler is left out.
        if (sink) {
            return this->plainRequest(HTTPMethod::GET, KorvanaRequestDataType(KorvanaStreamedBodyData{sink}));
        }
        // An unset handler becomes `nullopt`. Passing it on would give the request a data type
        // that holds an empty function.
        return this->plainRequest(HTTPMethod::GET,
                                  progress ? std::optional<KorvanaRequestDataType>(progress) : std::nullopt);
    }

    ProgressHandler progress;
    std::shared_ptr<platform::HttpBodySink> sink;
};

/// POST, to the API or to an OAuth2 host.
template <class T>
class PostRequestBuilder : public BaseRequestBuilder<T, PostRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(PostRequestBuilder);

    // No other builder here offers this choice; they all build for `APIHostType::korvana`, which
    // is the default for this one too.
    PostRequestBuilder& addApiHostType(APIHostType hostType)
    {
        apiHostType = hostType;
        return *this;
    }
    PostRequestBuilder& addProgress(ProgressHandler handler)
    {
        progress = std::move(handler);
        return *this;
    }
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        return this->plainRequest(HTTPMethod::POST,
                                  progress ? std::optional<KorvanaRequestDataType>(progress) : std::nullopt,
                                  apiHostType);
    }

    APIHostType apiHostType = APIHostType::korvana;
    ProgressHandler progress;
};

// A PUT with the shared fields only. File content sent with PUT goes through
// `UploadRequestBuilder`, whose elements name the method.
template <class T>
class PutRequestBuilder : public BaseRequestBuilder<T, PutRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(PutRequestBuilder);
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        return this->plainRequest(HTTPMethod::PUT, std::nullopt);
    }
};

// A DELETE with the shared fields only.
template <class T>
class DeleteRequestBuilder : public BaseRequestBuilder<T, DeleteRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(DeleteRequestBuilder);
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        return this->plainRequest(HTTPMethod::DELETE, std::nullopt);
    }
};

/// A PATCH without a body of its own: parameters are URL-encoded.
template <class T>
class PatchMetaDataRequestBuilder : public BaseRequestBuilder<T, PatchMetaDataRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(PatchMetaDataRequestBuilder);
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        return this->plainRequest(HTTPMethod::PATCH, std::nullopt);
    }
};

/// A PATCH of bytes at an offset; both are required.
template <class T>
class PatchRequestBuilder : public BaseRequestBuilder<T, PatchRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(PatchRequestBuilder);

    PatchRequestBuilder& addData(Bytes bytes)
    {
        data = std::move(bytes);
        return *this;
    }
    PatchRequestBuilder& addOffset(std::uint64_t value)
    {
        offset = value;
        return *this;
    }
    PatchRequestBuilder& addProgress(ProgressHandler handler)
    {
        progress = std::move(handler);
        return *this;
    }
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        // Tests whether the values were set, not what they are: offset 0 and an empty run of bytes
        // both pass, while bytes without an offset are refused.
        if (!data || !offset) {
            throw APIError::unfulfilledRequirement("Data is required for the patchRequestBuilder request: " +
                                                   this->endpoint.relativePath());
        }
        // The bytes are copied into the request because `build()` leaves the builder as it is.
        // Each further `build()` copies them again, which counts for large runs.
        return this->plainRequest(HTTPMethod::PATCH, KorvanaRequestDataType(KorvanaPatchRequestData{*offset, *data, progress}));
    }

    std::optional<std::uint64_t> offset;
    std::optional<Bytes> data;
    ProgressHandler progress;
};

/// A GET whose body goes into a local file.
template <class T>
class DownloadRequestBuilder : public BaseRequestBuilder<T, DownloadRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(DownloadRequestBuilder);

    DownloadRequestBuilder& addProgress(ProgressHandler handler)
    {
        progress = std::move(handler);
        return *this;
    }
    DownloadRequestBuilder& addUrl(FileURL destination)
    {
        url = std::move(destination);
        return *this;
    }
    /// The body goes straight into the existing file (see `KorvanaDownloadRequestData`).
    DownloadRequestBuilder& writeInPlace()
    {
        // No call sets this back; a chain that has asked for it keeps it.
        inPlace = true;
        return *this;
    }
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        // Checked before `*url` is read below, since reading an empty optional is undefined.
        if (!url) {
            throw APIError::unfulfilledRequirement("URL is required for the download request: " +
                                                   this->endpoint.relativePath());
        }
        return KorvanaDownloadRequest::create(this->requestData(HTTPMethod::GET),
                                              KorvanaRequestDataType(KorvanaDownloadRequestData{*url, progress, inPlace}),
                                              resultTypeOf<T>, this->tokenRefresherProvider,
                                              detail::typedCompletion<T>(this->completion));
    }

    ProgressHandler progress;
    std::optional<FileURL> url;
    bool inPlace = false;
};

/// A whole-file upload with the element's method (POST or PUT; a PUT takes
/// no on_exist).
template <class T>
class UploadRequestBuilder : public BaseRequestBuilder<T, UploadRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(UploadRequestBuilder);

    UploadRequestBuilder& addUploadElements(std::shared_ptr<const UploadElementsForRequestProtocol> elements)
    {
        uploadElements = std::move(elements);
        return *this;
    }
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        // Must come first, as the lines after it dereference the elements.
        if (!uploadElements) {
            throw APIError::unfulfilledRequirement(
                "uploadElements are required for the UploadRequestBuilder request: " + this->endpoint.relativePath());
        }
        // A PUT whose elements carry any `on_exist` text is refused here, before anything is sent;
        // the same elements with POST pass.
        if (uploadElements->method() == HTTPMethod::PUT && uploadElements->onExist()) {
            throw APIError::sanity("PUT Upload do not allow `on_exist` parameter. (set to " +
                                   *uploadElements->onExist() + ")");
        }
        // The method is read from the elements, so the request data and the elements cannot name
        // different ones. The elements themselves are shared with the request, not copied.
        return KorvanaUploadRequest::create(this->requestData(uploadElements->method()), uploadElements,
                                            resultTypeOf<T>, this->tokenRefresherProvider,
                                            detail::typedCompletion<T>(this->completion));
    }

    std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements;
};

/// A PATCH upload of bytes from memory; the element's method must be PATCH.
template <class T>
class PatchUploadRequestBuilder : public BaseRequestBuilder<T, PatchUploadRequestBuilder<T>> {
public:
    KORVANA_BUILDER_CONSTRUCTORS(PatchUploadRequestBuilder);

    PatchUploadRequestBuilder& addUploadElements(std::shared_ptr<const UploadElementsForRequestProtocol> elements)
    {
        uploadElements = std::move(elements);
        return *this;
    }
    std::shared_ptr<KorvanaRequestProtocol> build() const override
    {
        // Missing elements and elements with another method get the same error, so a POST element
        // is refused although it is present. The null test stands first to keep `method()` from
        // being called on null.
        if (!uploadElements || uploadElements->method() != HTTPMethod::PATCH) {
            throw APIError::unfulfilledRequirement(
                "uploadElements are required for the PatchUploadRequestBuilder request: " +
                this->endpoint.relativePath());
        }
        return KorvanaUploadRequest::create(this->requestData(HTTPMethod::PATCH), uploadElements, resultTypeOf<T>,
                                            this->tokenRefresherProvider,
                                            detail::typedCompletion<T>(this->completion));
    }

    std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements;
};

#undef KORVANA_BUILDER_CONSTRUCTORS

// The family functions of Endpoint.

template <class T>
std::shared_ptr<GetRequestBuilder<T>> Endpoint::getRequest() const
{
    // The check runs before the builder exists. `*this` is copied into the builder, which
    // therefore may outlive this endpoint. The same two steps make up each of the functions below.
    checkResultType(EndpointMethod::get, resultTypeOf<T>);
    return std::make_shared<GetRequestBuilder<T>>(*this);
}
template <class T>
std::shared_ptr<PostRequestBuilder<T>> Endpoint::postRequest() const
{
    checkResultType(EndpointMethod::post, resultTypeOf<T>);
    return std::make_shared<PostRequestBuilder<T>>(*this);
}
// For bytes set on the builder with an offset. Parameters alone go through `patchMetaDataRequest`,
// and upload elements through `patchUploadRequest`.
template <class T>
std::shared_ptr<PatchRequestBuilder<T>> Endpoint::patchRequest() const
{
    checkResultType(EndpointMethod::patch, resultTypeOf<T>);
    return std::make_shared<PatchRequestBuilder<T>>(*this);
}
template <class T>
std::shared_ptr<PatchMetaDataRequestBuilder<T>> Endpoint::patchMetaDataRequest() const
{
    // The check is made with `ResultType::none` and not with the type of `T`. `T` still decides
    // which result type the request is created with and what the completion accepts.
    checkResultType(EndpointMethod::patchMetaData, ResultType::none, true);
    return std::make_shared<PatchMetaDataRequestBuilder<T>>(*this);
}
template <class T>
std::shared_ptr<PutRequestBuilder<T>> Endpoint::putRequest() const
{
    checkResultType(EndpointMethod::put, resultTypeOf<T>);
    return std::make_shared<PutRequestBuilder<T>>(*this);
}
template <class T>
std::shared_ptr<DeleteRequestBuilder<T>> Endpoint::deleteRequest() const
{
    // As with `patchMetaDataRequest`, `T` has no part in this check.
    checkResultType(EndpointMethod::delete_, ResultType::none, true);
    return std::make_shared<DeleteRequestBuilder<T>>(*this);
}
template <class T>
std::shared_ptr<DownloadRequestBuilder<T>> Endpoint::downloadRequest() const
{
    checkResultType(EndpointMethod::download, resultTypeOf<T>);
    return std::make_shared<DownloadRequestBuilder<T>>(*this);
}
template <class T>
std::shared_ptr<UploadRequestBuilder<T>> Endpoint::uploadRequest() const
{
    checkResultType(EndpointMethod::upload, resultTypeOf<T>);
    return std::make_shared<UploadRequestBuilder<T>>(*this);
}
template <class T>
std::shared_ptr<PatchUploadRequestBuilder<T>> Endpoint::patchUploadRequest() const
{
    // Checked as `patchUpload`, apart from `upload`, so an endpoint is asked about the two kinds
    // of upload separately.
    checkResultType(EndpointMethod::patchUpload, resultTypeOf<T>);
    return std::make_shared<PatchUploadRequestBuilder<T>>(*this);
}

} // namespace korvana::api
