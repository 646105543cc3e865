#pragma once

#include <KorvanaAppTexts/LocalizationController.h>

#include <memory>
#include <utility>

namespace korvana::app {

/// The texts of `table`, or the built-in ones when none is given.
inline LocalizationController textsOfTable(std::shared_ptr<const StringTable> table)
{
    return table ? LocalizationController(std::move(table)) : LocalizationController();
}

} // namespace korvana::app
