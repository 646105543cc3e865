#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace korvana::backup {

/// One number per content kind of a backup; depending on where it is used they
/// are item counts or byte sizes.
///
/// Its JSON form is an object with exactly the keys "contacts", "videos",
/// "images" and "calendars", written in that order, each an unsigned integer:
/// `{"contacts":1,"videos":2,"images":3,"calendars":4}`. The business layer keeps
/// the counts and sizes of a backup preview in this form.
struct ContentInfo {
    std::uint64_t contacts = 0;
    std::uint64_t videos = 0;
    std::uint64_t images = 0;
    std::uint64_t calendars = 0;

    /// contacts + videos + images + calendars. Throws std::overflow_error when
    /// the sum does not fit in 64 unsigned bits.
    std::uint64_t overall() const;

    bool operator==(const ContentInfo&) const = default;
};

/// Writes the four keys. With `nlohmann::ordered_json` they keep the order
/// above; `nlohmann::json` keeps its keys sorted, so `dump()` of that type
/// gives them alphabetically.
void to_json(nlohmann::json& json, const ContentInfo& info);
void to_json(nlohmann::ordered_json& json, const ContentInfo& info);

/// Reads the four keys; other keys are ignored. Throws
/// `nlohmann::json::out_of_range` when a key is missing and
/// `nlohmann::json::type_error` when the value is not an object or a key's
/// value is not a non-negative integer (null, booleans, texts, negative and
/// floating-point numbers, `1.0` included, are refused).
void from_json(const nlohmann::json& json, ContentInfo& info);
void from_json(const nlohmann::ordered_json& json, ContentInfo& info);

} // namespace korvana::backup
