#!/usr/bin/env bash
# The desktop program on a real X display (Xvfb, openbox, trayer): the window, close into the
# tray, the tray's double-click and its Exit. Usage: run-desktop-suite.sh EXECUTABLE ARTIFACT_DIR
set -euo pipefail

EXECUTABLE=$1
ARTIFACTS=$2
SKIP_CODE=77
DEADLINE=${GW_XVFB_DEADLINE:-30}

for tool in Xvfb openbox trayer xdotool import python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: '$tool' is missing; the desktop suite needs xvfb openbox trayer xdotool imagemagick"
        exit "$SKIP_CODE"
    fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/gw-xvfb.XXXXXX")
APP="$WORK/app"
mkdir -p "$APP" "$WORK/cwd" "$WORK/run" "$ARTIFACTS"
chmod 700 "$WORK/run"
STARTED=()
APP_PID=

cleanup() {
    local pid
    [[ -n $APP_PID ]] && kill "$APP_PID" 2>/dev/null || true
    # Started last, stopped first: trayer, openbox, then the X server.
    for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
        pid=${STARTED[i]}
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for log in "$WORK"/*.log "$APP/Gatewarden.log" "$WORK"/cwd/*.LOG; do
        [[ -f $log ]] && { echo "--- $log"; tail -n 20 "$log"; }
    done
    exit 1
}

# wait_for WHAT COMMAND...: polls until COMMAND succeeds, failing after the deadline.
wait_for() {
    local what=$1
    shift
    local start=$SECONDS
    local end=$((SECONDS + DEADLINE))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < end)) || fail "no $what within ${DEADLINE}s"
        sleep 0.2
    done
    ((SECONDS - start < 3)) || echo "(waited $((SECONDS - start))s for $what)"
}

file_has_text() { [[ -s $1 ]] && grep -aqF -- "$2" "$1"; }
# log_lines_at_least TEXT N: Gatewarden.log holds N lines with TEXT.
log_lines_at_least() { [[ $(grep -acF -- "$1" "$APP/Gatewarden.log" 2>/dev/null) -ge $2 ]]; }
our_windows() { xdotool search --onlyvisible --classname '^gatewarden$' | wc -l; }
main_window() { xdotool search --onlyvisible --name '^Gatewarden$' | head -n 1; }
window_shown() { [[ -n $(main_window) ]]; }
window_hidden() { [[ -z $(main_window) ]]; }
# A child that has ended stays a zombie until waited for.
process_ended() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null || true)
    [[ -z $state || $state == Z* ]]
}
app_ended() { process_ended "$APP_PID"; }

# Asks the server "ping"; succeeds on the answer "PONG".
ping_server() {
    python3 - "$PORT" <<'PY'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
    s.sendall(b"ping\0")
    data = b""
    while b"\0" not in data:
        chunk = s.recv(64)
        if not chunk:
            break
        data += chunk
sys.exit(0 if data.startswith(b"PONG") else 1)
PY
}

# --- the display, a window manager that keeps the window's own size, and a tray host
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
STARTED+=($!)
wait_for "X display" test -s "$WORK/display"
export DISPLAY=":$(head -n 1 "$WORK/display")"
echo "display $DISPLAY"

openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
STARTED+=($!)
wait_for "window manager" xdotool get_desktop

trayer --edge top --align right --widthtype request --height 24 --SetDockType true --expand true \
    >"$WORK/trayer.log" 2>&1 &
STARTED+=($!)
wait_for "tray host" xdotool search --onlyvisible --class '^trayer$'

# --- the real program, a copy in its own application folder on a free port
cp "$EXECUTABLE" "$APP/gatewarden"
# Runs the program in its own folder; exec, so that "$!" is the program's own process.
run_program() {
    cd "$WORK/cwd" || exit 1
    # No session bus: the icon goes to trayer's XEmbed tray.
    exec env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u GW_TRAY_KIND QT_QPA_PLATFORM=xcb \
        XDG_RUNTIME_DIR="$WORK/run" "$APP/gatewarden" "$@"
}
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listenport=%s\r\n' "$PORT" >"$APP/Gatewarden.ini"
run_program >"$WORK/stdout.log" 2>"$WORK/stderr.log" &
APP_PID=$!

wait_for "window named Gatewarden" window_shown
wait_for "start banner in Gatewarden.log" file_has_text "$APP/Gatewarden.log" " : --- GWD v"
MAIN=$(main_window)

# Centred: the reported place may be shifted by the frame's title bar and border.
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
read -r SCREEN_W SCREEN_H < <(xdotool getdisplaygeometry)
CENTRE_X=$((X + WIDTH / 2 - SCREEN_W / 2))
CENTRE_Y=$((Y + HEIGHT / 2 - SCREEN_H / 2))
echo "window ${WIDTH}x${HEIGHT} at $X,$Y on ${SCREEN_W}x${SCREEN_H}"
((${CENTRE_X#-} <= 48 && ${CENTRE_Y#-} <= 48)) || fail "window not centred (off by $CENTRE_X,$CENTRE_Y)"
echo "ok: window Gatewarden appears centred"

# Activity for the console pane, then the screenshot.
for _ in 1 2 3; do wait_for "answer to ping" ping_server; done
wait_for "three PING lines" log_lines_at_least "PING Received" 3
sleep 0.5 # one repaint after the last line; the lines are already in the pane
SHOT="$ARTIFACTS/desktop-main-window.png"
import -window "$MAIN" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"

# The icon XEmbed put into the tray: our class, icon-sized.
ICON=
for candidate in $(xdotool search --onlyvisible --classname '^gatewarden$'); do
    eval "$(xdotool getwindowgeometry --shell "$candidate")"
    if ((WIDTH <= 64 && HEIGHT <= 64 && WIDTH >= 8)); then
        ICON=$candidate ICON_W=$WIDTH ICON_H=$HEIGHT
    fi
done
[[ -n $ICON ]] || fail "no tray icon"
double_click_icon() {
    xdotool mousemove --window "$ICON" $((ICON_W / 2)) $((ICON_H / 2))
    xdotool click --repeat 2 --delay 120 1
}

# Alt+F4 is openbox's close: the window manager asks the window to close.
window_active() { [[ $(xdotool getactivewindow 2>/dev/null) == "$MAIN" ]]; }
close_main_window() {
    xdotool windowactivate "$MAIN" >/dev/null 2>&1 || true
    wait_for "active main window" window_active
    xdotool key --clearmodifiers alt+F4
}

# The window manager's close hides the window; the server keeps serving.
close_main_window
wait_for "window hidden after close" window_hidden
app_ended && fail "the close button ended the program"
wait_for "answer to ping while hidden" ping_server
file_has_text "$APP/Gatewarden.log" " : --- GWD Unloaded" && fail "the close button wrote the stop banner"
echo "ok: close hides the window and the server keeps answering"

# A second start brings the hidden window forward and ends at once.
run_program >"$WORK/second.log" 2>&1 &
SECOND_PID=$!
wait_for "second start to end" process_ended "$SECOND_PID"
SECOND_STATUS=0
wait "$SECOND_PID" || SECOND_STATUS=$?
((SECOND_STATUS == 0)) || fail "second start ended with status $SECOND_STATUS"
wait_for "window back after a second start" window_shown
echo "ok: a second start brings the window forward"
close_main_window
wait_for "window hidden after the second close" window_hidden

# A double-click on the tray icon brings it back.
double_click_icon
wait_for "window back after tray double-click" window_shown
echo "ok: tray double-click shows the window"

# The window manager's minimize hides it into the tray as well.
xdotool windowminimize "$MAIN"
wait_for "window hidden after minimize" window_hidden
double_click_icon
wait_for "window back after minimize and double-click" window_shown
echo "ok: minimize hides the window and the tray brings it back"

# The right button opens the tray menu; its only item, Exit, stops the program.
WINDOWS_BEFORE=$(our_windows)
menu_shown() { (($(our_windows) > WINDOWS_BEFORE)); }
xdotool mousemove --window "$ICON" $((ICON_W / 2)) $((ICON_H / 2))
xdotool click 3
wait_for "tray menu" menu_shown
xdotool key Down Return
wait_for "program end after tray Exit" app_ended
STATUS=0
wait "$APP_PID" || STATUS=$?
APP_PID=
((STATUS == 0)) || fail "exit status $STATUS"
file_has_text "$APP/Gatewarden.log" " : --- GWD Unloaded" || fail "no stop banner in Gatewarden.log"
echo "ok: tray menu Exit writes the stop banner and ends the program"

# SIGTERM, as a session's end or a service manager sends it, takes the same stopping path.
run_program >>"$WORK/stdout.log" 2>>"$WORK/stderr.log" &
APP_PID=$!
wait_for "second start banner" log_lines_at_least " : --- GWD v" 2
wait_for "window after restart" window_shown
kill -TERM "$APP_PID"
wait_for "program end after SIGTERM" app_ended
STATUS=0
wait "$APP_PID" || STATUS=$?
APP_PID=
((STATUS == 0)) || fail "exit status $STATUS after SIGTERM"
log_lines_at_least " : --- GWD Unloaded" 2 || fail "no stop banner after SIGTERM"
echo "ok: SIGTERM writes the stop banner and ends the program"
echo "PASS"
