#!/usr/bin/env bash
# Starts the services the tests need, each private to this run, and prints the environment
# variables that point the tests at them (eval its output). Stop them with: test-services.sh stop DIR
#   eval "$(scripts/test-services.sh start "$dir")"
set -euo pipefail
action=$1
dir=$2

start() {
    mkdir -p "$dir"
    # X server with a small window manager for shortcut, paste and window tests.
    local display=
    for n in $(seq 90 140); do
        if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
    done
    Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X${display#:}" ] && break
        sleep 0.1
    done
    # openbox's own configuration binds Alt+Space and more; the tests' one binds only Super+F9,
    # the shortcut the conflict tests expect to find taken.
    cat >"$dir/openbox-rc.xml" <<'RC'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard>
    <keybind key="W-F9"><action name="Execute"><command>true</command></action></keybind>
  </keyboard>
  <mouse><dragThreshold>1</dragThreshold></mouse>
</openbox_config>
RC
    DISPLAY=$display openbox --config-file "$dir/openbox-rc.xml" >"$dir/openbox.log" 2>&1 &
    echo $! >"$dir/openbox.pid"
    # Tests expect the window manager's grabs in place: wait until it has announced itself.
    for _ in $(seq 1 50); do
        DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
    echo "export DISPLAY=$display"
}

stop() {
    for service in openbox xvfb; do
        if [ -f "$dir/$service.pid" ]; then
            kill "$(cat "$dir/$service.pid")" 2>/dev/null || true
            rm -f "$dir/$service.pid"
        fi
    done
}

case "$action" in
start) start ;;
stop) stop ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
