#!/usr/bin/env bash
# The desktop program on a real X display (Xvfb, openbox, trayer): a tray host that starts after
# the program, the window centred by its outer frame, close into the tray, the tray's double-click
# and its Exit, minimizing with a dialog open, the menus by keyboard, and screenshots of the main
# window, the configuration dialog at 9 pt, at 14 pt and at twice the scale, and the About box
# (also with a dark colour scheme) in ARTIFACT_DIR. Then the window on Wayland without a tray:
# mapped on a headless weston, and on a weston nested in the X display its close button
# minimizes it and a second start maps it again.
# Usage: run-desktop-suite.sh EXECUTABLE ARTIFACT_DIR
set -Eeuo pipefail
# A command that fails outside a test ends the suite: say which, rather than end silently.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND"' ERR

EXECUTABLE=$1
ARTIFACTS=$2
SKIP_CODE=77
DEADLINE=${GW_XVFB_DEADLINE:-30}

for tool in Xvfb openbox trayer xdotool import xwininfo xprop python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: '$tool' is missing; the desktop suite needs xvfb openbox trayer xdotool imagemagick x11-utils"
        exit "$SKIP_CODE"
    fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/gw-xvfb.XXXXXX")
APP="$WORK/app"
mkdir -p "$APP" "$WORK/cwd" "$WORK/run" "$WORK/config" "$ARTIFACTS"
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
    local window
    for window in ${MAIN:-} ${DIALOG:-}; do
        echo "window $window:$(xwininfo -id "$window" 2>&1 | grep -E 'Map State|xwininfo: error')" \
            "$(xprop -id "$window" WM_STATE _NET_WM_STATE 2>&1 | tr '\n' ' ')"
    done
    for log in "$WORK"/*.log "$APP/Gatewarden.log" "$WORK"/cwd/*.LOG; do
        [[ -f $log ]] && { echo "--- $log"; tail -n 20 "$log"; }
    done
    exit 1
}

# poll_until WHAT COMMAND...: polls until COMMAND succeeds; false after the deadline.
poll_until() {
    local what=$1
    shift
    local start=$SECONDS
    local end=$((SECONDS + DEADLINE))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
    ((SECONDS - start < 3)) || echo "(waited $((SECONDS - start))s for $what)"
}
# wait_for WHAT COMMAND...: polls until COMMAND succeeds, failing after the deadline.
wait_for() { poll_until "$@" || fail "no $1 within ${DEADLINE}s"; }

file_has_text() { [[ -s $1 ]] && grep -aqF -- "$2" "$1"; }
# log_lines_at_least TEXT N: Gatewarden.log holds N lines with TEXT.
log_lines_at_least() { [[ $(grep -acF -- "$1" "$APP/Gatewarden.log" 2>/dev/null) -ge $2 ]]; }
our_windows() { { xdotool search --onlyvisible --classname '^gatewarden$' || true; } | wc -l; }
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

# --- X windows: state, place and size as the X server and the window manager see them
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# Minimized by the window manager (still managed), as opposed to withdrawn by the program.
iconic() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
# The window manager's frame around a client window: its ancestor just below the root.
frame_of() {
    local window=$1 parent root
    while :; do
        root=$(xwininfo -id "$window" -tree | awk '/Root window id:/ {print $4}')
        parent=$(xwininfo -id "$window" -tree | awk '/Parent window id:/ {print $4}')
        [[ -z $parent || $parent == "$root" ]] && break
        window=$parent
    done
    printf '%s\n' "$window"
}
# outer_geometry WINDOW: "x y width height" of its frame.
outer_geometry() {
    xwininfo -id "$(frame_of "$1")" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
        /^ *Width:/ {w=$2} /^ *Height:/ {h=$2} END {print x, y, w, h}'
}
# centred WINDOW AREA_X AREA_Y AREA_W AREA_H: the outer frame centred on the area, within a
# pixel (the halving is done in twips, 15 to a pixel); says where the frame is and should be.
centred() {
    local x y w h want_x want_y
    read -r x y w h < <(outer_geometry "$1")
    want_x=$(($2 + ($4 - w) / 2)) want_y=$(($3 + ($5 - h) / 2))
    echo "outer frame ${w}x${h} at $x,$y, centred would be $want_x,$want_y"
    ((x - want_x <= 1 && want_x - x <= 1 && y - want_y <= 1 && want_y - y <= 1))
}
# wait_centred WHAT WINDOW AREA...: the window may still be settling into its place.
wait_centred() {
    local what=$1
    shift
    poll_until "$what centred" centred "$@" || fail "$what not centred: $(centred "$@" || true)"
    echo "$what: $(centred "$@")"
}
named_window() { xdotool search --onlyvisible --name "^$1\$" | head -n 1; }

# --- the display and a window manager that keeps the window's own size; the tray host comes later
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
STARTED+=($!)
wait_for "X display" test -s "$WORK/display"
export DISPLAY=":$(head -n 1 "$WORK/display")"
echo "display $DISPLAY"

openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
STARTED+=($!)
wait_for "window manager" xdotool get_desktop

# --- the real program, a copy in its own application folder on a free port
cp "$EXECUTABLE" "$APP/gatewarden"
# The interface font as a KDE desktop sets it (Qt reads it from kdeglobals), in points.
UI_POINTS=9
# 1: a dark colour scheme and the Fusion style, as a KDE desktop with a dark theme sets them.
DARK=0
# Runs the program in its own folder; exec, so that "$!" is the program's own process.
run_program() {
    cd "$WORK/cwd" || exit 1
    printf '[General]\nfont=Sans Serif,%s,-1,5,50,0,0,0,0,0\n' "$UI_POINTS" >"$WORK/config/kdeglobals"
    if ((DARK)); then
        printf '%s\n' '[KDE]' 'widgetStyle=Fusion' \
            '[Colors:Window]' 'BackgroundNormal=49,54,59' 'ForegroundNormal=239,240,241' \
            '[Colors:View]' 'BackgroundNormal=35,38,41' 'ForegroundNormal=239,240,241' \
            'BackgroundAlternate=49,54,59' 'ForegroundLink=61,174,233' 'ForegroundVisited=155,89,182' \
            '[Colors:Button]' 'BackgroundNormal=49,54,59' 'ForegroundNormal=239,240,241' \
            '[Colors:Selection]' 'BackgroundNormal=61,174,233' 'ForegroundNormal=252,252,252' \
            '[Colors:Tooltip]' 'BackgroundNormal=49,54,59' 'ForegroundNormal=239,240,241' \
            >>"$WORK/config/kdeglobals"
    fi
    # No session bus: the icon goes to trayer's XEmbed tray.
    exec env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u GW_TRAY_KIND QT_QPA_PLATFORM=xcb \
        QT_QPA_PLATFORMTHEME=kde KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 XDG_CONFIG_HOME="$WORK/config" \
        XDG_RUNTIME_DIR="$WORK/run" "$APP/gatewarden" "$@"
}
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listenport=%s\r\n' "$PORT" >"$APP/Gatewarden.ini"
run_program >"$WORK/stdout.log" 2>"$WORK/stderr.log" &
APP_PID=$!

wait_for "window named Gatewarden" window_shown
wait_for "start banner in Gatewarden.log" file_has_text "$APP/Gatewarden.log" " : --- GWD v"
MAIN=$(main_window)

# Centred by its outer frame, title bar included, once the window manager has framed it.
read -r SCREEN_W SCREEN_H < <(xdotool getdisplaygeometry)
frame_drawn() { read -r _ _ w h < <(outer_geometry "$MAIN") && ((h > $(xwininfo -id "$MAIN" | awk '/^ *Height:/ {print $2}'))); }
wait_for "window manager's frame" frame_drawn
wait_centred "main window" "$MAIN" 0 0 "$SCREEN_W" "$SCREEN_H"
echo "ok: the main window's outer frame is centred on the screen"

# No tray host yet: no icon, and the close button minimizes instead of hiding the window.
for window in $(xdotool search --onlyvisible --classname '^gatewarden$'); do
    [[ $window == "$MAIN" ]] || fail "a window besides the main window before there is a tray"
done
window_active() { [[ $(xdotool getactivewindow 2>/dev/null) == "$MAIN" ]]; }
close_main_window() {
    xdotool windowactivate "$MAIN" >/dev/null 2>&1 || true
    wait_for "active main window" window_active
    xdotool key --clearmodifiers alt+F4
}
close_main_window
wait_for "main window minimized by the close button" iconic "$MAIN"
app_ended && fail "the close button ended the program"
run_program >"$WORK/second.log" 2>&1 &
wait_for "second start to end" process_ended $!
wait_for "window back after a second start" viewable "$MAIN"
echo "ok: with no tray host the close button minimizes the window"

# The tray host starts after the program: the icon comes to it.
trayer --edge top --align right --widthtype request --height 24 --SetDockType true --expand true \
    >"$WORK/trayer.log" 2>&1 &
STARTED+=($!)
wait_for "tray host" xdotool search --onlyvisible --class '^trayer$'
# The icon XEmbed put into the tray: our class, icon-sized.
find_icon() {
    ICON=
    for candidate in $(xdotool search --onlyvisible --classname '^gatewarden$'); do
        eval "$(xdotool getwindowgeometry --shell "$candidate")"
        if ((WIDTH <= 64 && HEIGHT <= 64 && WIDTH >= 8)); then
            ICON=$candidate ICON_W=$WIDTH ICON_H=$HEIGHT
        fi
    done
    [[ -n $ICON ]]
}
wait_for "tray icon in the tray host that started later" find_icon
echo "ok: the icon comes to a tray host that starts after the program"

# Activity for the console pane, then the screenshot.
for _ in 1 2 3; do wait_for "answer to ping" ping_server; done
wait_for "three PING lines" log_lines_at_least "PING Received" 3
sleep 0.5 # one repaint after the last line; the lines are already in the pane
SHOT="$ARTIFACTS/desktop-main-window.png"
import -window "$MAIN" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"

double_click_icon() {
    xdotool mousemove --window "$ICON" $((ICON_W / 2)) $((ICON_H / 2))
    xdotool click --repeat 2 --delay 120 1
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

# --- Minimizing with a dialog open: the window manager minimizes window and dialog together;
# the window must not be hidden into the tray, and the tray and a second start bring both back.
# open_by_keys WINDOW_NAME KEYS...: keys to the active main window until the named window shows.
open_by_keys() {
    local name=$1
    shift
    xdotool windowactivate "$MAIN" >/dev/null 2>&1 || true
    wait_for "active main window" window_active
    local before
    before=$(our_windows)
    xdotool key --clearmodifiers "$1"
    shift
    menu_open() { (($(our_windows) > before)); }
    wait_for "menu open" menu_open
    xdotool key --clearmodifiers "$@"
    wait_for "window $name" named_window "$name"
}
both_shown() { viewable "$MAIN" && viewable "$DIALOG"; }

open_by_keys "GWD Configuration" alt+s c
DIALOG=$(named_window "GWD Configuration")
wait_centred "configuration dialog on the main window" "$DIALOG" $(outer_geometry "$MAIN")
echo "ok: the menus open by access keys; the dialog is centred on the main window"
SHOT="$ARTIFACTS/desktop-config-9pt.png"
import -window "$DIALOG" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"

xdotool windowminimize "$MAIN"
wait_for "main window minimized by the window manager" iconic "$MAIN"
double_click_icon
wait_for "window and dialog back after a tray double-click" both_shown
iconic "$MAIN" && fail "main window still minimized"
echo "ok: minimized with the dialog open, the tray double-click brings back window and dialog"

xdotool windowminimize "$DIALOG"
wait_for "dialog minimized by the window manager" iconic "$DIALOG"
run_program >"$WORK/second.log" 2>&1 &
wait_for "second start to end" process_ended $!
wait_for "window and dialog back after a second start" both_shown
echo "ok: with the dialog minimized, a second start brings back window and dialog"

# The dialog still answers, and when it has gone the window takes the keyboard again.
xdotool windowactivate "$DIALOG" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Escape
dialog_gone() { ! viewable "$DIALOG"; }
wait_for "dialog closed by Escape" dialog_gone
open_by_keys "About GWD" F10 Right Right a
ABOUT=$(named_window "About GWD")
wait_centred "About box on the main window" "$ABOUT" $(outer_geometry "$MAIN")
SHOT="$ARTIFACTS/desktop-about.png"
import -window "$ABOUT" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"
xdotool windowactivate "$ABOUT" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Escape
about_gone() { ! viewable "$ABOUT"; }
wait_for "About box closed by Escape" about_gone
echo "ok: F10 opens the menus; the About box is centred on the main window"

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

# Once more with a 14 pt interface font: the dialog grows to fit it (a screenshot shows it).
# Then SIGTERM, as a session's end or a service manager sends it, takes the same stopping path.
UI_POINTS=14
run_program >>"$WORK/stdout.log" 2>>"$WORK/stderr.log" &
APP_PID=$!
wait_for "second start banner" log_lines_at_least " : --- GWD v" 2
wait_for "window after restart" window_shown
MAIN=$(main_window)
wait_for "window manager's frame" frame_drawn
open_by_keys "GWD Configuration" alt+s c
DIALOG=$(named_window "GWD Configuration")
wait_centred "configuration dialog at 14 pt" "$DIALOG" $(outer_geometry "$MAIN")
SHOT="$ARTIFACTS/desktop-config-14pt.png"
import -window "$DIALOG" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"
# Ctrl+Tab to the second tab, and the Advanced rows in the same font.
xdotool key --clearmodifiers ctrl+Tab
sleep 0.5 # one repaint; nothing in X tells when the panel has been drawn
SHOT="$ARTIFACTS/desktop-config-14pt-advanced.png"
import -window "$DIALOG" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"
kill -TERM "$APP_PID"
wait_for "program end after SIGTERM" app_ended
STATUS=0
wait "$APP_PID" || STATUS=$?
APP_PID=
((STATUS == 0)) || fail "exit status $STATUS after SIGTERM"
log_lines_at_least " : --- GWD Unloaded" 2 || fail "no stop banner after SIGTERM"
echo "ok: SIGTERM writes the stop banner and ends the program"

# At twice the scale, as on a high-density screen: a screenshot of the dialog for the eye.
UI_POINTS=9
QT_SCALE_FACTOR=2 run_program >>"$WORK/stdout.log" 2>>"$WORK/stderr.log" &
APP_PID=$!
wait_for "third start banner" log_lines_at_least " : --- GWD v" 3
wait_for "window at twice the scale" window_shown
MAIN=$(main_window)
open_by_keys "GWD Configuration" alt+s c
DIALOG=$(named_window "GWD Configuration")
SHOT="$ARTIFACTS/desktop-config-9pt-2x.png"
import -window "$DIALOG" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"
kill -TERM "$APP_PID"
wait_for "program end after SIGTERM" app_ended
wait "$APP_PID" || true
APP_PID=

# With a dark colour scheme: the main window and the About box for the eye (the offscreen
# tests measure the contrast of every label).
DARK=1
run_program >>"$WORK/stdout.log" 2>>"$WORK/stderr.log" &
APP_PID=$!
wait_for "fourth start banner" log_lines_at_least " : --- GWD v" 4
wait_for "window with a dark palette" window_shown
MAIN=$(main_window)
wait_for "window manager's frame" frame_drawn
sleep 0.5 # one repaint; nothing in X tells when the window has been drawn
SHOT="$ARTIFACTS/desktop-main-window-dark.png"
import -window "$MAIN" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"
open_by_keys "About GWD" F10 Right Right a
ABOUT=$(named_window "About GWD")
SHOT="$ARTIFACTS/desktop-about-dark.png"
import -window "$ABOUT" "$SHOT" || fail "screenshot"
echo "artifact: $SHOT"
kill -TERM "$APP_PID"
wait_for "program end after SIGTERM" app_ended
wait "$APP_PID" || true
APP_PID=
DARK=0

# --- Wayland: a headless weston compositor (no tray there). The window is mapped, a second
# start brings it forward, and screenshots of it come from the compositor.
wayland_ready() {
    command -v weston && command -v weston-screenshooter &&
        compgen -G '/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so'
}
if ! wayland_ready >/dev/null 2>&1; then
    echo "SKIP: Wayland part: needs weston (weston-screenshooter) and qt6-wayland"
    echo "PASS"
    exit 0
fi
WL_RUN="$WORK/wl-run"
mkdir -p "$WL_RUN" "$WORK/wl-shots"
chmod 700 "$WL_RUN"
# A plain background and no panel: whatever is not the background colour is a window.
WL_BACKGROUND='#204060'
printf '%s\n' '[core]' 'idle-time=0' '[shell]' 'background-color=0xff204060' 'panel-position=none' \
    >"$WORK/weston.ini"
WL_SOCKET=gw-wayland
XDG_RUNTIME_DIR="$WL_RUN" weston --backend=headless-backend.so --use-pixman --debug --socket=$WL_SOCKET \
    --width=1024 --height=768 --config="$WORK/weston.ini" >"$WORK/weston.log" 2>&1 &
STARTED+=($!)
wait_for "Wayland compositor" test -S "$WL_RUN/$WL_SOCKET"

# wl_shot FILE: the compositor's whole output as a PNG.
wl_shot() {
    rm -f "$WORK"/wl-shots/*.png
    (cd "$WORK/wl-shots" && XDG_RUNTIME_DIR="$WL_RUN" WAYLAND_DISPLAY=$WL_SOCKET weston-screenshooter) >/dev/null 2>&1 &&
        mv "$WORK"/wl-shots/wayland-screenshot-*.png "$1"
}
# Share of the output, in percent, that is not the background: a mapped window covers a fifth.
wl_covered() {
    wl_shot "$WORK/wl-now.png" || return 1
    convert "$WORK/wl-now.png" -fuzz 3% -fill black +opaque "$WL_BACKGROUND" -fill white -opaque "$WL_BACKGROUND" \
        -format '%[fx:int(100*(1-mean))]' info:
}
wl_window_mapped() { local c; c=$(wl_covered) && ((c >= 5)); }
wl_nothing_mapped() { local c; c=$(wl_covered) && ((c < 2)); }

run_wayland() {
    cd "$WORK/cwd" || exit 1
    printf '[General]\nfont=Sans Serif,9,-1,5,50,0,0,0,0,0\n' >"$WORK/config/kdeglobals"
    exec env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GW_TRAY_KIND QT_QPA_PLATFORM=wayland \
        WAYLAND_DISPLAY="$WL_RUN/$WL_SOCKET" QT_QPA_PLATFORMTHEME=kde KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/run" "$APP/gatewarden" "$@"
}
wait_for "nothing on the Wayland output yet" wl_nothing_mapped
run_wayland >>"$WORK/stdout.log" 2>>"$WORK/stderr.log" &
APP_PID=$!
wait_for "fifth start banner" log_lines_at_least " : --- GWD v" 5
wait_for "window mapped on Wayland" wl_window_mapped
SHOT="$ARTIFACTS/desktop-wayland-main-window.png"
wl_shot "$SHOT" || fail "Wayland screenshot"
echo "artifact: $SHOT"
echo "ok: on Wayland the window is mapped (covers $(wl_covered)% of the output)"

XDG_ACTIVATION_TOKEN=gatewarden-suite-token run_wayland >"$WORK/second.log" 2>&1 &
SECOND_PID=$!
wait_for "second start to end" process_ended "$SECOND_PID"
grep -q "asked it to show its window" "$WORK/second.log" || fail "second start on Wayland: $(cat "$WORK/second.log")"
wait_for "window still mapped after a second start" wl_window_mapped
echo "ok: on Wayland a second start is answered and the window stays mapped"
kill -TERM "$APP_PID"
wait_for "program end after SIGTERM" app_ended
wait "$APP_PID" || true
APP_PID=
wait_for "window gone from the Wayland output" wl_nothing_mapped

# The same compositor as a window on the X display, where xdotool can click: the close
# button of the title bar Qt draws, then a second start must map the window again (a
# minimized xdg-shell window cannot be restored by its program).
WL_SOCKET=gw-wayland-nested
XDG_RUNTIME_DIR="$WL_RUN" weston --backend=x11-backend.so --use-pixman --debug --socket=$WL_SOCKET --width=800 --height=600 \
    --config="$WORK/weston.ini" >"$WORK/weston-nested.log" 2>&1 &
STARTED+=($!)
wait_for "nested Wayland compositor" test -S "$WL_RUN/$WL_SOCKET"
wait_for "nested compositor's window" xdotool search --class '^Weston Compositor$'
WESTON_WINDOW=$(xdotool search --class '^Weston Compositor$' | head -n 1)
# The pointer off the compositor's window, so that no cursor is drawn on its output.
xdotool mousemove 1023 767
run_wayland >>"$WORK/stdout.log" 2>>"$WORK/stderr.log" &
APP_PID=$!
wait_for "sixth start banner" log_lines_at_least " : --- GWD v" 6
wait_for "window mapped on the nested compositor" wl_window_mapped
# The window's box on the output: what is not background, less anything narrower than
# 101 pixels (the compositor's cursor), which the erosion takes away; it also takes 50
# pixels off either side of the window. The close button is the title bar's rightmost,
# about 18 pixels in from the right edge and 14 down from the top.
SHOT="$ARTIFACTS/desktop-wayland-nested-before-close.png"
cp "$WORK/wl-now.png" "$SHOT"
echo "artifact: $SHOT"
read -r WL_W WL_H WL_X WL_Y < <(convert "$SHOT" -fuzz 3% -fill black +opaque "$WL_BACKGROUND" \
    -fill white -opaque "$WL_BACKGROUND" -negate -morphology Erode Rectangle:101x1 -trim \
    -format '%w %h %X %Y\n' info: | tr -d '+')
WL_W=$((WL_W + 100)) WL_X=$((WL_X - 50))
echo "window on the nested output: ${WL_W}x${WL_H} at $WL_X,$WL_Y"
xdotool mousemove --window "$WESTON_WINDOW" $((WL_X + WL_W - 18)) $((WL_Y + 14)) click 1
wait_for "window minimized by its close button" wl_nothing_mapped
app_ended && fail "the close button ended the program on Wayland"
XDG_ACTIVATION_TOKEN=gatewarden-suite-token run_wayland >"$WORK/second.log" 2>&1 &
SECOND_PID=$!
wait_for "second start to end" process_ended "$SECOND_PID"
grep -q "asked it to show its window" "$WORK/second.log" || fail "second start on Wayland: $(cat "$WORK/second.log")"
wait_for "window mapped again after close and a second start" wl_window_mapped
SHOT="$ARTIFACTS/desktop-wayland-after-close-and-second-start.png"
wl_shot "$SHOT" || fail "Wayland screenshot"
echo "artifact: $SHOT"
echo "ok: on Wayland without a tray, close minimizes and a second start maps the window again"
kill -TERM "$APP_PID"
wait_for "program end after SIGTERM" app_ended
wait "$APP_PID" || true
APP_PID=
echo "PASS"
