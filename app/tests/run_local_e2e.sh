#!/usr/bin/env bash
# `scripts/run-local` end to end, without a display, on a built tree:
#
#   run_local_e2e.sh BUILD_DIR [COMMAND...]
#
# COMMAND starts run-local (default: scripts/run-local BUILD_DIR); scripts/check-run
# gives `make run` of a fresh clone.
#
# In a fresh run folder the demo user is signed in without a window (curl
# plays the browser), "Welcome.txt" arrives in the sync folder, a file put
# into the folder reaches the emulator byte for byte, a change made on the
# server comes back, the update check reads the emulator's test feed, and
# SIGTERM to the script ends every process it
# started. The script runs with HOME and TMPDIR pointing at folders of this
# test and, where a private mount namespace can be had (root), with /tmp
# replaced by a folder of this test: each must stay empty, as nothing is
# written outside the run folder.
#
# Bad input first (without COMMAND): an emulator that cannot start, and a
# SYNC_ROOT inside another sync folder, each end with a clear message,
# status 1 and no process left. Then a browser that never comes back: with
# a display that does not answer (the terminal face, said) the sign-in's
# time-out is said and the program waits until Ctrl-C ends everything; and
# SIGINT to the program alone during the sign-in ends it by its quit path.
#
# Waits poll every 0.1 s up to a deadline each.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
command=("$@")
default_command=""
if [ "${#command[@]}" -eq 0 ]; then
    default_command=1
    command=("$repo/scripts/run-local" "$build")
fi
# In the build folder: /tmp may be replaced for the script (below).
scratch=$(mktemp -d "$build/run-local-test.XXXXXX")
run="$scratch/run"
output="$scratch/output"
script_pid=""

cleanup() {
    if [ -n "$script_pid" ] && kill -0 "$script_pid" 2>/dev/null; then
        kill -TERM "$script_pid" 2>/dev/null || true
        wait "$script_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

failed() {
    echo "FAILED: $*" >&2
    echo "--- run-local's output ---" >&2
    cat "$output" >&2 || true
    echo "--- korvana.log (last lines) ---" >&2
    tail -n 40 "$run/korvana.log" >&2 || true
    for log in "$run"/state/korvana/*/*/*.log; do
        [ -f "$log" ] || continue
        echo "--- $log (last lines) ---" >&2
        tail -n 60 "$log" >&2
    done
    exit 1
}

# Polls `condition` (a command) every 0.1 s for up to SECONDS.
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || failed "$what (within ${seconds} s)"
        kill -0 "$script_pid" 2>/dev/null || failed "$what: run-local ended early"
        sleep 0.1
    done
}

mkdir -p -m 700 "$scratch/home" "$scratch/tmp" "$scratch/slash-tmp"

# The processes whose environment names the run folder `$1`: those left running.
left_running() {
    local environ found=""
    for environ in /proc/[0-9]*/environ; do
        if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "KORVANA_RUN_DIR=$1"; then
            found="$found $(basename "$(dirname "$environ")")"
        fi
    done
    echo "$found"
}

# Nothing left running for run folder `$1`: the badge extension, detached,
# ends on its own once it finds at its next look (each second) that the
# program cleared its flag, so it is given a few seconds; the rest is gone
# by then.
nothing_left_running() {
    local deadline=$((SECONDS + 10))
    while [ -n "$(left_running "$1")" ]; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# Bad input ends the run with a clear message, status 1 and nothing left
# running: `refused NAME TEXT VARIABLE=VALUE...` runs the default command
# in the run folder "$scratch/NAME".
refused() {
    local name=$1 text=$2
    shift 2
    local status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u SYNC_ROOT -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$scratch/home" TMPDIR="$scratch/tmp" KORVANA_RUN_DIR="$scratch/$name" "$@" \
        timeout 300 "$repo/scripts/run-local" "$build" >"$output" 2>&1 || status=$?
    [ "$status" -eq 1 ] || failed "$name: ended with status $status, not 1"
    grep -qF "$text" "$output" || failed "$name: no \"$text\""
    [ -z "$(left_running "$scratch/$name")" ] || failed "$name: processes left running"
}
if [ -n "$default_command" ]; then
    # An emulator that cannot open its data folder.
    mkdir -p "$scratch/no-emulator/emulator/index.sqlite"
    refused no-emulator "run-local: the emulator did not start"
    # A sync folder holder inside another sync folder.
    mkdir -p "$scratch/other-sync-folder/.kvmd.db" "$scratch/other-sync-folder/inside"
    refused inside-a-sync-folder "The sync folder cannot be kept in $scratch/other-sync-folder/inside." \
        SYNC_ROOT="$scratch/other-sync-folder/inside"
fi

# A browser that takes the authorize address (kept in the run folder's
# "opened") and never comes back.
cat >"$scratch/idle-browser" <<'EOF'
#!/bin/sh
printf '%s\n' "$1" >>"$KORVANA_RUN_DIR/opened"
EOF
chmod 700 "$scratch/idle-browser"

# `waiting_for_the_browser NAME VARIABLE=VALUE...` starts the default command
# in the run folder "$scratch/NAME" with the idle browser, in a process
# group of its own as a terminal's foreground job is, and waits until the
# program listens for the browser's return: `script_pid`, `listener_port`.
waiting_for_the_browser() {
    local name=$1
    shift
    set -m
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u SYNC_ROOT -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$scratch/home" TMPDIR="$scratch/tmp" KORVANA_RUN_DIR="$scratch/$name" \
        KORVANA_RUN_BROWSER="$scratch/idle-browser" "$@" "$repo/scripts/run-local" "$build" >"$output" 2>&1 &
    script_pid=$!
    set +m
    run="$scratch/$name"
    opened() { [ -s "$run/opened" ]; }
    wait_until 120 "$name: the browser was opened" opened
    listener_port=$(sed -n 's/.*redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A\([0-9]*\).*/\1/p' "$run/opened" | head -n 1)
    [ -n "$listener_port" ] || failed "$name: no loopback redirect in $(cat "$run/opened")"
    listening || failed "$name: nothing listens on port $listener_port"
}
listening() { curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$listener_port/" || [ $? -ne 7 ]; }

# Waits for run-local to end; it must end with `expected`, say nothing of
# korvana's status and leave nothing running.
ended() {
    local name=$1 expected=$2 status=0 deadline=$((SECONDS + 60))
    while kill -0 "$script_pid" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || failed "$name: run-local did not end within 60 s"
        sleep 0.1
    done
    wait "$script_pid" 2>/dev/null || status=$?
    script_pid=""
    [ "$status" -eq "$expected" ] || failed "$name: ended with status $status, not $expected"
    ! grep -q "korvana ended with status" "$output" || failed "$name: $(grep "korvana ended with status" "$output")"
    grep -q "The application is asked to quit" "$run/korvana.log" || failed "$name: korvana did not take its quit path"
    nothing_left_running "$run" || failed "$name: processes left running:$(left_running "$run")"
}

if [ -n "$default_command" ]; then
    # An X display that does not answer (nobody listens on its port): the
    # terminal face, said once; the browser never comes back, and once the
    # sign-in's time-out is over the terminal says so, the listener is
    # closed and the program waits on the login page, the browser not opened
    # again. Ctrl-C (SIGINT to the foreground group) ends everything.
    waiting_for_the_browser abandoned DISPLAY=127.0.0.1:97 KORVANA_SIGN_IN_TIMEOUT=2
    [ "$(grep -c "cannot be opened" "$output")" -eq 1 ] || failed "abandoned: the display was not said once"
    grep -qF "run-local: the display 127.0.0.1:97 cannot be opened; running without it" "$output" ||
        failed "abandoned: the unreachable display was not said"
    grep -q '^No display: ' "$output" || failed "abandoned: not run without a display"
    timed_out() { grep -qx "The sign-in timed out: the browser did not come back in time. Quit (Ctrl-C) and start korvana again to sign in." "$output"; }
    wait_until 60 "abandoned: the time-out was said" timed_out
    closed() { ! listening; }
    wait_until 10 "abandoned: the listener closed after the time-out" closed
    [ "$(wc -l <"$run/opened")" -eq 1 ] || failed "abandoned: the browser was opened again"
    kill -0 "$script_pid" 2>/dev/null || failed "abandoned: run-local ended after the time-out"
    kill -INT -- "-$script_pid"
    ended abandoned 130

    # SIGINT to the program alone while it waits for the browser: it quits
    # by its own path with 0, and run-local ends the emulator and the rest.
    waiting_for_the_browser interrupted
    program=""
    for pid in $(left_running "$run"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = korvana ] && program=$pid
    done
    [ -n "$program" ] || failed "interrupted: korvana is not running"
    kill -INT "$program"
    ended interrupted 0
fi
launch=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u SYNC_ROOT -u DBUS_SESSION_BUS_ADDRESS
        HOME="$scratch/home" TMPDIR="$scratch/tmp" KORVANA_RUN_DIR="$run" "${command[@]}")
private_tmp=""
# A tree that lies in /tmp itself (a clone made there) would vanish under the
# replacement: /tmp is then not watched.
under_tmp() { case "$1/" in /tmp/*) return 0 ;; *) return 1 ;; esac; }
if [ "$(id -u)" -eq 0 ] && ! under_tmp "$repo" && ! under_tmp "$build" && unshare -m true 2>/dev/null; then
    private_tmp=1
    # shellcheck disable=SC2016
    launch=(unshare -m sh -c 'mount --bind "$0" /tmp && exec "$@"' "$scratch/slash-tmp" "${launch[@]}")
fi
"${launch[@]}" >"$output" 2>&1 &
script_pid=$!

folder="$run/home/ORVEX Korvana"
signed_in() { grep -q '^Signed in as demo$' "$output"; }
wait_until "${KORVANA_SIGN_IN_DEADLINE:-120}" "the demo user signed in" signed_in
grep -q '^Sync folder: ' "$output" || failed "the sync folder was not named"
welcome() { [ -f "$folder/Welcome.txt" ] && grep -q 'Welcome to Korvana' "$folder/Welcome.txt"; }
wait_until 60 "Welcome.txt arrived" welcome

# The emulator's address and the demo user's token, from its log.
address=$(sed -n 's/^listening on \(https:.*\)$/\1/p' "$run/emulator.log")
certificate=$(sed -n 's/^certificate \(.*\)$/\1/p' "$run/emulator.log")
token=$(sed -n 's/^user demo id [^ ]* token \([^ ]*\)$/\1/p' "$run/emulator.log")
bearer=$(printf '%s' "$token" | base64 -w0)
api() {
    curl -sS --fail --cacert "$certificate" -H "Authorization: Bearer $bearer" "$@"
}

# A file made in the folder reaches the emulator byte for byte (all 256
# byte values, and more than one block).
head -c 300000 /dev/urandom >"$scratch/local.bin"
cp "$scratch/local.bin" "$folder/made-here.bin"
uploaded() {
    api -o "$scratch/server.bin" "$address/2.1/file?path=%2Fmade-here.bin" 2>/dev/null &&
        cmp -s "$scratch/local.bin" "$scratch/server.bin"
}
wait_until 60 "the local file reached the emulator" uploaded

# A change made on the server comes back.
printf 'changed on the server\n' | api -o /dev/null --data-binary @- \
    "$address/2.1/file?dir=%2F&name=Welcome.txt&on_exist=override" || failed "the server change was refused"
changed() { [ "$(cat "$folder/Welcome.txt" 2>/dev/null)" = "changed on the server" ]; }
wait_until 60 "the server's change came back" changed


# SIGTERM: the script ends, and with it everything it started.
kill -TERM "$script_pid"
deadline=$((SECONDS + 60))
while kill -0 "$script_pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || failed "run-local did not end within 60 s of SIGTERM"
    sleep 0.1
done
wait "$script_pid" 2>/dev/null || true
script_pid=""
nothing_left_running "$run" || failed "processes left running:$(left_running "$run")"

# The update check at start read the emulator's test feed, which the
# deployment names: a failure (the build's feed cannot be reached from here,
# nor the emulator without its certificate) is logged, a success is not.
if grep -rqF "The update check failed" "$run/state"; then
    failed "the update check did not read the emulator's feed: $(grep -rhF "The update check failed" "$run/state")"
fi

for outside in "$scratch/home" "$scratch/tmp" ${private_tmp:+"$scratch/slash-tmp"}; do
    if [ -n "$(ls -A "$outside")" ]; then
        failed "written outside the run folder, in $outside: $(ls -A "$outside" | tr '\n' ' ')"
    fi
done
echo "--- the run's lines ---"
sed -n '/^Emulator: /,$p' "$output"
echo "---"
[ -n "$private_tmp" ] || echo "note: no private mount namespace; /tmp was not watched"
echo "run-local end to end: passed"
