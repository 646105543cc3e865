#pragma once

#include <cstdint>
#include <string>

namespace korvana::app {

/// The number formatters of backup progress texts; each is made once, on
/// first use, with the process's locale then, and may be used from any thread.
namespace ShellFormatters {

/// A byte count as a file size in decimal units (1 KB = 1000 bytes): "Zero KB",
/// "1 byte", "532 bytes", "12 KB", "1.2 MB", "1.23 GB"; kilobytes without
/// fraction digits, megabytes with one, larger units with two, trailing zeros
/// dropped.
std::string byteCount(std::int64_t bytes);

/// A fraction as a whole percentage: 0.999 is "100%", 0.004 is "0%".
std::string percent(double fraction);

} // namespace ShellFormatters
} // namespace korvana::app
