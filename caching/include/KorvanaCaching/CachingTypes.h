#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

namespace korvana::caching {

/// A byte buffer (thumbnails, encryption keys, name overflow data).
using Data = std::vector<std::uint8_t>;

/// A point in time. The same type as the rest of the client uses for dates,
/// so records can be filled from business items without conversion.
using Date = std::chrono::system_clock::time_point;

/// The two-case result of the cache's queries and completions: a success
/// value or a failure. The item cache links nothing of ours, so it names the
/// result type itself; it is the same std::expected the other layers use.
template <class T, class E>
using Result = std::expected<T, E>;

} // namespace korvana::caching
