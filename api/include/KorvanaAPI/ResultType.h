#pragma once

#include <KorvanaAPI/JSON.h>

#include <string_view>
#include <type_traits>

namespace korvana::api {

/// The five kinds of value a request can yield.
enum class ResultType {
    none,       ///< `EmptyResult`
    bytes,      ///< `Bytes`, the raw response body
    object,     ///< `JSONObject`, a decoded dictionary
    objectList, ///< `JSONObjectList`, a list of dictionaries
    fileURL,    ///< `FileURL`, the file a download was written to
};

/// The name a result type is written with in messages.
std::string_view resultTypeName(ResultType type) noexcept;

template <class T>
struct ResultTypeOf;
template <>
struct ResultTypeOf<EmptyResult> : std::integral_constant<ResultType, ResultType::none> {};
template <>
struct ResultTypeOf<Bytes> : std::integral_constant<ResultType, ResultType::bytes> {};
template <>
struct ResultTypeOf<JSONObject> : std::integral_constant<ResultType, ResultType::object> {};
template <>
struct ResultTypeOf<JSONObjectList> : std::integral_constant<ResultType, ResultType::objectList> {};
template <>
struct ResultTypeOf<FileURL> : std::integral_constant<ResultType, ResultType::fileURL> {};

template <class T>
inline constexpr ResultType resultTypeOf = ResultTypeOf<T>::value;

} // namespace korvana::api

#include <variant>

namespace korvana::api {

/// A request's value before it is handed to a typed completion.
using ResultValue = std::variant<EmptyResult, Bytes, JSONObject, JSONObjectList, FileURL>;

/// The result type a value holds.
ResultType resultTypeOfValue(const ResultValue& value) noexcept;

} // namespace korvana::api
