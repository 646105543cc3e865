#pragma once

namespace korvana::sync {

/// The engine's upload priority.
enum class UploadPriority { normal, high };

} // namespace korvana::sync
