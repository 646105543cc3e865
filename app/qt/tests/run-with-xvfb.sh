#!/bin/sh
# Runs a test program on a private X server (Xvfb on a display number it picks
# itself) with an XEmbed tray host (trayer) docked at the screen's top right,
# so that real windows, the tray icon and its menu can be checked. With
# --no-tray the tray host is left out (a desktop without one). The program
# runs on Qt's X11 platform; the server and the tray host end with the run.
#
#   run-with-xvfb.sh [--no-tray] <test program> [arguments...]
set -eu

tray=1
if [ "${1-}" = "--no-tray" ]; then
    tray=0
    shift
fi
if [ "$#" -lt 1 ]; then
    echo "usage: $0 [--no-tray] <test program> [arguments...]" >&2
    exit 2
fi
for tool in Xvfb trayer; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed; the real-window tests cannot run (scripts/install-deps installs it)" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvana-xvfb.XXXXXX")
server=""
host=""
cleanup() {
    if [ -n "$host" ]; then kill "$host" 2>/dev/null || true; fi
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server writes the display number it took to the pipe once it accepts
# connections; reading it waits exactly that long. A server that fails closes
# the pipe without a number.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
server=$!
read -r display <"$scratch/display" || true
if [ -z "${display:-}" ]; then
    echo "Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
fi
DISPLAY=":$display"
QT_QPA_PLATFORM=xcb
export DISPLAY QT_QPA_PLATFORM
unset WAYLAND_DISPLAY

if [ "$tray" -eq 1 ]; then
    # The test waits until the tray is there (it polls the tray's selection).
    trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
        >"$scratch/trayer.log" 2>&1 &
    host=$!
fi

status=0
"$@" || status=$?
exit "$status"
