#pragma once

namespace korvana::business {

/// What to do when an item of the same name is in the way.
enum class ItemExistBehavior { error, rename, override };

} // namespace korvana::business
