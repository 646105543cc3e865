#pragma once

namespace korvana::business {

/// The two kinds of business item.
enum class BasicItemType { file, directory };

} // namespace korvana::business
