#pragma once

namespace korvana::backup {

/// The kind of device that made a backup. No encoded form; equality and
/// hashing (std::hash) are those of the enumeration.
enum class DeviceType { phone, tablet, desktop, unknown };

} // namespace korvana::backup
