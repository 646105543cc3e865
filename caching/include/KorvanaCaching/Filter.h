#pragma once

namespace korvana::caching {

/// An opaque cache query. Only the FilterBuilder that made it, and the
/// CachingManager that gave out that builder, know what it holds.
class Filter {
public:
    virtual ~Filter() = default;

protected:
    Filter() = default;
    Filter(const Filter&) = default;
    Filter& operator=(const Filter&) = default;
};

} // namespace korvana::caching
