/*
 * Defines the destructor out of line, with the default behaviour.
 */
#include <KorvanaPlatform/BrowserLauncher.h>

namespace korvana::platform {

BrowserLauncher::~BrowserLauncher() = default;

} // namespace korvana::platform
