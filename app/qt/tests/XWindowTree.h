#pragma once

// What the X server shows, asked of the server itself (not of Qt): the tests
// on a real display check that a process's tray icon is embedded in the tray
// host.

#include <optional>

#include <sys/types.h>

namespace korvana::app::qttest {

/// The number of mapped windows of process `pid` (by their _NET_WM_PID) that
/// sit inside another window rather than directly on the root: the icons a
/// tray host has embedded. 0 when $DISPLAY cannot be opened.
int embeddedWindowsOf(pid_t pid);

/// The number of mapped windows of process `pid` directly on the root: its
/// own windows (a desktop without a window manager does not frame them).
int topLevelWindowsOf(pid_t pid);

/// Where the X server shows a window, in screen coordinates.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

/// Where the first of those windows is; none without one.
std::optional<ScreenRect> embeddedWindowRect(pid_t pid);

} // namespace korvana::app::qttest
