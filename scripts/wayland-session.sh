#!/bin/bash
# Runs a command inside a headless Wayland compositor of its own:
#   scripts/wayland-session.sh [--compositor sway|weston|mutter|kwin] [--] COMMAND [ARG...]
# The compositor runs in private mount and network namespaces with a tmpfs /tmp, so its sockets
# (and Xwayland's display and abstract sockets, where started) are seen by nobody else, as an
# unprivileged user (sway refuses root) with its own XDG_RUNTIME_DIR and session bus. The command
# runs in the same namespaces as the caller (so it reads a build folder the unprivileged user
# could not), with WAYLAND_DISPLAY set (and DISPLAY, XAUTHORITY and XDG_CURRENT_DESKTOP as the
# desktop's own session has them, for mutter and kwin, which run Xwayland); the script exits with
# the command's status.
# Entering the namespaces needs root; run as another user, the session is that user's own.
set -euo pipefail
[ -z "${CORVALEN_WAYLAND_TRACE:-}" ] || set -x

compositor=sway
while [ $# -gt 0 ]; do
    case "$1" in
    --compositor) compositor="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--compositor sway|weston|mutter|kwin] [--] COMMAND [ARG...]" >&2; exit 2; }

session_user=${CORVALEN_WAYLAND_USER:-nobody}

if [ "${CORVALEN_WAYLAND_INNER:-}" = "" ] && [ "$(id -u)" = 0 ]; then
    export CORVALEN_WAYLAND_INNER=namespaces
    exec unshare --mount --net --fork --kill-child -- "$0" --compositor "$compositor" -- "$@"
fi

if [ "${CORVALEN_WAYLAND_INNER:-}" = namespaces ]; then
    # The mounts must not travel back to the host.
    mount --make-rprivate /
    # Folders under the host's /tmp that the command needs (a build there) stay visible: the
    # host's /tmp is kept open to bind them back over the new one.
    exec 9</tmp
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    repo=$(cd "$(dirname "$0")/.." && pwd)
    for needed in "$repo" "$(dirname "$(readlink -f "$1" 2>/dev/null || echo "$1")")" "$PWD"; do
        case "$needed" in
        /tmp/?*)
            top=${needed#/tmp/}
            top=${top%%/*}
            if [ -e "/proc/self/fd/9/$top" ] && [ ! -e "/tmp/$top" ]; then
                mkdir "/tmp/$top"
                mount --no-canonicalize --rbind "/proc/self/fd/9/$top" "/tmp/$top"
            fi
            ;;
        esac
    done
    exec 9<&-
    ip link set lo up 2>/dev/null || true
    # Xwayland's sockets: mutter refuses a folder that is not world-writable and sticky.
    mkdir -m 1777 /tmp/.X11-unix
    runtime=/tmp/runtime
    mkdir -m 0700 "$runtime"
    chown "$session_user" "$runtime"
    export CORVALEN_WAYLAND_INNER=user XDG_RUNTIME_DIR="$runtime" HOME=/tmp
    export CORVALEN_WAYLAND_DROP="setpriv --reuid=$session_user --regid=$(id -g "$session_user") --clear-groups --inh-caps=-all --"
    # The compositor (the unprivileged user) must reach the session bus too: mutter aborts
    # without it. The bus is root's, so it lets any user of these namespaces in.
    cat >/tmp/session-bus.conf <<'BUS'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="*"/></policy>
</busconfig>
BUS
    exec dbus-run-session --config-file=/tmp/session-bus.conf -- "$0" --compositor "$compositor" -- "$@"
fi

if [ "${CORVALEN_WAYLAND_INNER:-}" != user ]; then
    # Not root: a session of this user, in a runtime folder of its own.
    export CORVALEN_WAYLAND_INNER=user
    XDG_RUNTIME_DIR=$(mktemp -d /tmp/wayland-session.XXXXXX)
    export XDG_RUNTIME_DIR
    trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
    if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
        exec dbus-run-session -- "$0" --compositor "$compositor" -- "$@"
    fi
fi

unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET XAUTHORITY XDG_CURRENT_DESKTOP
export XDG_SESSION_TYPE=wayland
socket=wayland-corvalen-test
logfile="$XDG_RUNTIME_DIR/compositor.log"
# mutter and kwin start this once they are up, with the environment their own programs get
# (Xwayland's DISPLAY among it), which the command below takes over.
environment="$XDG_RUNTIME_DIR/compositor.env"
reporter="$XDG_RUNTIME_DIR/report-environment"
# mutter ends when its program does, so the program stays (as sleep, ended with the compositor).
printf '#!/bin/sh\necho $$ >"%s.pid"\nenv >"%s.part" && mv "%s.part" "%s"\nexec sleep infinity\n' \
    "$environment" "$environment" "$environment" "$environment" >"$reporter"
chmod a+rx "$reporter"
compositor_pid=
keyboard_pid=
# Bounded: a compositor wedged in its own start may never act on SIGTERM.
stop_compositor() {
    [ -z "$keyboard_pid" ] || kill "$keyboard_pid" 2>/dev/null || true
    [ ! -e "$environment.pid" ] || kill "$(cat "$environment.pid")" 2>/dev/null || true
    if [ -n "$compositor_pid" ]; then
        kill "$compositor_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$compositor_pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL "$compositor_pid" 2>/dev/null || true
        wait "$compositor_pid" 2>/dev/null || true
    fi
    compositor_pid=''
    keyboard_pid=''
    rm -f "$environment" "$environment.pid" "$environment.part" "$XDG_RUNTIME_DIR"/keyboard.ready
    rm -f "$XDG_RUNTIME_DIR"/wayland-* "$XDG_RUNTIME_DIR"/sway-ipc.*.sock
    unset WAYLAND_DISPLAY SWAYSOCK DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP
}
trap stop_compositor EXIT

# Starts the compositor and waits until its clients can work: its socket, and for mutter and kwin
# their programs' environment, a keyboard on mutter's seat and an Xwayland that answers. Says why
# and returns non-zero otherwise.
start_compositor() {
    case "$compositor" in
    sway)
        local config="$XDG_RUNTIME_DIR/sway.config"
        cat >"$config" <<'CONFIG'
xwayland disable
output * resolution 1280x800
default_border none
focus_on_window_activation focus
CONFIG
        chmod a+r "$config"
        # shellcheck disable=SC2086 # the drop command is words on purpose
        WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
            ${CORVALEN_WAYLAND_DROP:-} sway --config "$config" >"$logfile" 2>&1 &
        ;;
    weston)
        # shellcheck disable=SC2086
        ${CORVALEN_WAYLAND_DROP:-} weston --backend=headless-backend.so --socket="$socket" --idle-time=0 \
            >"$logfile" 2>&1 &
        ;;
    mutter)
        # GNOME's compositor alone (no gnome-session); it starts Xwayland at once.
        # shellcheck disable=SC2086
        ${CORVALEN_WAYLAND_DROP:-} mutter --headless --wayland --virtual-monitor 1280x800 \
            --wayland-display="$socket" -- "$reporter" >"$logfile" 2>&1 &
        ;;
    kwin)
        # kwin_wayland carries a file capability (CAP_SYS_RESOURCE) that an unprivileged user in
        # these namespaces may not gain, so exec refuses it; a copy has none. Its Xwayland starts at
        # the first X11 client.
        cp /usr/bin/kwin_wayland "$XDG_RUNTIME_DIR/kwin_wayland"
        chmod a+rx "$XDG_RUNTIME_DIR/kwin_wayland"
        # shellcheck disable=SC2086
        ${CORVALEN_WAYLAND_DROP:-} "$XDG_RUNTIME_DIR/kwin_wayland" --virtual --xwayland --socket "$socket" \
            --width 1280 --height 800 "$reporter" >"$logfile" 2>&1 &
        ;;
    *)
        echo "unknown compositor: $compositor" >&2
        exit 2
        ;;
    esac
    compositor_pid=$!

    # sway names its socket wayland-N; weston takes the given name.
    for _ in $(seq 1 100); do
        for candidate in "$XDG_RUNTIME_DIR"/wayland-*; do
            case "$candidate" in *.lock) continue ;; esac
            [ -S "$candidate" ] && export WAYLAND_DISPLAY=${candidate##*/} && break 2
        done
        kill -0 "$compositor_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "the $compositor compositor did not start:" >&2
        cat "$logfile" >&2
        return 1
    fi
    if [ "$compositor" = sway ]; then
        export SWAYSOCK
        SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock 2>/dev/null | head -n 1 || true)
    fi
    case "$compositor" in
    sway | weston) return 0 ;;
    esac

    for _ in $(seq 1 200); do
        [ -e "$environment" ] && break
        kill -0 "$compositor_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ ! -e "$environment" ]; then
        echo "the $compositor compositor did not start its programs:" >&2
        cat "$logfile" >&2
        return 1
    fi
    local display xauthority
    display=$(sed -n 's/^DISPLAY=//p' "$environment")
    xauthority=$(sed -n 's/^XAUTHORITY=//p' "$environment")
    [ -n "$display" ] && export DISPLAY="$display"
    [ -n "$xauthority" ] && export XAUTHORITY="$xauthority"
    if [ "$compositor" = mutter ]; then
        export XDG_CURRENT_DESKTOP=GNOME
        # Headless mutter's seat has no keyboard, and without one no Wayland client is ever given
        # the clipboard. A remote-desktop session of mutter's own adds a virtual keyboard, as a
        # desktop has a real one; it lasts as long as the program that opened it.
        local keyboard_ready="$XDG_RUNTIME_DIR/keyboard.ready"
        /usr/bin/python3 - "$keyboard_ready" <<'PYTHON' &
import sys, time
import dbus
bus = dbus.SessionBus()
for _ in range(100):
    try:
        desktop = bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop")
        path = desktop.CreateSession(dbus_interface="org.gnome.Mutter.RemoteDesktop")
        break
    except dbus.DBusException:
        time.sleep(0.05)
else:
    sys.exit("mutter's remote desktop did not answer")
session = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path),
                         "org.gnome.Mutter.RemoteDesktop.Session")
session.Start()
# The keyboard joins the seat with its first key: a Shift tap, which types nothing.
session.NotifyKeyboardKeysym(dbus.UInt32(0xFFE1), True)
session.NotifyKeyboardKeysym(dbus.UInt32(0xFFE1), False)
open(sys.argv[1], "w").close()
while True:
    time.sleep(3600)
PYTHON
        keyboard_pid=$!
        for _ in $(seq 1 200); do
            [ -e "$keyboard_ready" ] && break
            kill -0 "$keyboard_pid" 2>/dev/null || break
            sleep 0.05
        done
        [ -e "$keyboard_ready" ] || { echo "mutter's seat got no keyboard" >&2; return 1; }
    else
        export XDG_CURRENT_DESKTOP=KDE
        # KWin's Xwayland admits only the session's user, and the command may run as root.
        # shellcheck disable=SC2086
        timeout 20 ${CORVALEN_WAYLAND_DROP:-} xhost "+si:localuser:$(id -un)" >/dev/null ||
            { echo "KWin's Xwayland did not let the command's user in" >&2; return 1; }
    fi
    # An X client's connection has no time limit: were Xwayland never to answer, the command
    # would hang without a word until its test's time ran out.
    if ! timeout 20 xdpyinfo >/dev/null; then
        echo "the $compositor compositor's Xwayland ($DISPLAY) did not answer:" >&2
        tail -n 40 "$logfile" >&2
        return 1
    fi
}

# A desktop that wedges in its own start is started once more, as its user would; the command has
# not run yet, so nothing of it is retried.
if ! start_compositor; then
    stop_compositor
    echo "starting the $compositor session once more" >&2
    start_compositor || exit 1
fi

# A command still running when its test is about to be stopped leaves word of what each process
# waits on, and of the compositor's last lines. Its sleep holds none of the outputs, so it never
# keeps a caller reading them.
watch_command() {
    sleep "$1" </dev/null >/dev/null 2>&1
    echo "still running after $1 s; the session's processes:" >&2
    local own pids
    own=$(readlink /proc/self/ns/mnt)
    pids=$(for process in /proc/[0-9]*; do
        [ "$(readlink "$process/ns/mnt" 2>/dev/null)" != "$own" ] || echo "${process#/proc/}"
    done | paste -sd,)
    ps -o pid,ppid,stat,wchan:32,etime,args --forest -p "$pids" | cut -c1-220 >&2
    echo "the $compositor compositor's last lines:" >&2
    tail -n 40 "$logfile" >&2
}
watch_command "${CORVALEN_WAYLAND_WATCH_SECONDS:-110}" &
watcher=$!

unset CORVALEN_WAYLAND_DROP CORVALEN_WAYLAND_INNER
status=0
"$@" || status=$?
kill "$watcher" 2>/dev/null || true
exit "$status"
