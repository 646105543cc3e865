#pragma once

#include <filesystem>
#include <memory>

namespace korvana::app {

class SingleInstance;

/// Runs the tray application until it quits: the QApplication, with the main
/// queue driven by its loop, and once the loop runs the application's start-up
/// (`AppShell`) with its alerts as message boxes. Needs a display (or a Qt
/// platform chosen with QT_QPA_PLATFORM). `argc` and `argv` must outlive the
/// call, as Qt requires. `instance` (none when the program runs unguarded)
/// hands the shares of this start and of later ones to the application.
/// With `windowlessOffscreen`, a start on the "offscreen" platform (no display
/// to open) has the terminal as its face: the status as lines on standard
/// output, alerts written there and answered with the button that changes
/// nothing, and the onboarding without a window.
/// Kept out of the program's own source so that the Qt headers are parsed
/// once, in this library.
int runApplication(int& argc, char** argv, const std::filesystem::path& deploymentFile,
                   std::unique_ptr<SingleInstance> instance, bool windowlessOffscreen = false);

} // namespace korvana::app
