#pragma once

#include <KorvanaCommon/Date.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvana::common {

/// Computes the meta hash of an item: one digest over its name, size and
/// modification time, which changes whenever any of the three changes.
class HashManager {
public:
    HashManager() = delete;

    /// SHA-1, as 40 lower-case hexadecimal digits, of a 36-byte buffer: the
    /// 20-byte SHA-1 of the name's UTF-8 bytes, the size as signed 64-bit
    /// little-endian, and the date's whole seconds since 1970 (truncated
    /// toward zero) as signed 64-bit little-endian.
    ///
    /// The name is taken byte for byte: names that differ only in Unicode
    /// normalisation give different hashes.
    static std::string mhash(std::string_view name, std::int64_t size, Date date);
};

} // namespace korvana::common
