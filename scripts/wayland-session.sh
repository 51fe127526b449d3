#!/bin/bash
# Runs a command inside a headless Wayland compositor of its own:
#   scripts/wayland-session.sh [--compositor sway|weston] [--] COMMAND [ARG...]
# The compositor runs in private mount and network namespaces with a tmpfs /tmp, so its sockets
# (and Xwayland's display and abstract sockets, where started) are seen by nobody else, as an
# unprivileged user (sway refuses root) with its own XDG_RUNTIME_DIR and session bus. The command
# runs in the same namespaces as the caller (so it reads a build folder the unprivileged user
# could not), with WAYLAND_DISPLAY set; the script exits with the command's status.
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
[ $# -gt 0 ] || { echo "usage: $0 [--compositor sway|weston] [--] COMMAND [ARG...]" >&2; exit 2; }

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
    runtime=/tmp/runtime
    mkdir -m 0700 "$runtime"
    chown "$session_user" "$runtime"
    export CORVALEN_WAYLAND_INNER=user XDG_RUNTIME_DIR="$runtime" HOME=/tmp
    export CORVALEN_WAYLAND_DROP="setpriv --reuid=$session_user --regid=$(id -g "$session_user") --clear-groups --inh-caps=-all --"
    exec dbus-run-session -- "$0" --compositor "$compositor" -- "$@"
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

unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET
export XDG_SESSION_TYPE=wayland
socket=wayland-corvalen-test
logfile="$XDG_RUNTIME_DIR/compositor.log"
case "$compositor" in
sway)
    config="$XDG_RUNTIME_DIR/sway.config"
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
*)
    echo "unknown compositor: $compositor" >&2
    exit 2
    ;;
esac
compositor_pid=$!
trap 'kill "$compositor_pid" 2>/dev/null || true; wait "$compositor_pid" 2>/dev/null || true' EXIT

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
    exit 1
fi
if [ "$compositor" = sway ]; then
    export SWAYSOCK
    SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock 2>/dev/null | head -n 1 || true)
fi

unset CORVALEN_WAYLAND_DROP CORVALEN_WAYLAND_INNER
status=0
"$@" || status=$?
exit "$status"
