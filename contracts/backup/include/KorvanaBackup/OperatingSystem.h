#pragma once

namespace korvana::backup {

/// The system of the device that made a backup. No encoded form; equality and
/// hashing (std::hash) are those of the enumeration.
enum class OperatingSystem { ios, android, macOS, windows, unknown };

} // namespace korvana::backup
