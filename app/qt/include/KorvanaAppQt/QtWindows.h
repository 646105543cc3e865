#pragma once

#include <memory>

namespace korvana::app {

class WindowFactory;

/// The program's window factory: the application's status menu and
/// onboarding controllers with their Qt faces (the tray icon or the status
/// window with the status menu; the onboarding window). Windows not built
/// yet are none. The faces live as long as the factory. Main thread.
std::shared_ptr<WindowFactory> makeQtWindowFactory();

} // namespace korvana::app
