#!/bin/sh
# Runs a test program against a private Secret Service: a new session bus
# (dbus-run-session) with gnome-keyring-daemon serving the secrets component,
# its login keyring unlocked with a throw-away password. HOME and
# XDG_RUNTIME_DIR point at private temporary folders so the user's own
# keyrings are never touched.
#
#   run-with-secret-service.sh <test program> [arguments...]
set -eu

if [ "$#" -lt 1 ]; then
    echo "usage: $0 <test program> [arguments...]" >&2
    exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed; the Secret Service tests cannot run" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvana-secret-service.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/runtime"

HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    dbus-run-session -- sh -c '
        eval "$(printf "korvana-test\n" | gnome-keyring-daemon --unlock --components=secrets)"
        export GNOME_KEYRING_CONTROL
        KORVANA_REQUIRE_SECRET_SERVICE=1
        export KORVANA_REQUIRE_SECRET_SERVICE
        exec "$@"
    ' run-with-secret-service "$@"
