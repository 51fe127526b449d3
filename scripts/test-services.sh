#!/usr/bin/env bash
# Starts the services the tests need, each private to this run, and prints the environment
# variables that point the tests at them (eval its output). Stop them with: test-services.sh stop DIR
#   eval "$(scripts/test-services.sh start "$dir")"            # all services
#   eval "$(scripts/test-services.sh start "$dir" pulseaudio)" # only some: x11, pulseaudio
set -euo pipefail
action=$1
dir=$2
shift 2
services=("$@")
[ ${#services[@]} -gt 0 ] || services=(x11 pulseaudio)

start() {
    mkdir -p "$dir"
    for service in "${services[@]}"; do
        case "$service" in
        x11) start_x11 ;;
        pulseaudio) start_pulse ;;
        *) echo "unknown service: $service" >&2; exit 2 ;;
        esac
    done
}

# X server with a small window manager for shortcut, paste and window tests.
start_x11() {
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
    # Tests expect the window manager's grabs in place: openbox runs its startup command once it
    # has them (it announces itself on the root window before that).
    DISPLAY=$display openbox --config-file "$dir/openbox-rc.xml" --startup "touch $dir/openbox.started" \
        >"$dir/openbox.log" 2>&1 &
    echo $! >"$dir/openbox.pid"
    for _ in $(seq 1 100); do
        [ -e "$dir/openbox.started" ] && break
        sleep 0.1
    done
    echo "export DISPLAY=$display"
}

# A private PulseAudio daemon with its own runtime folder: a null sink as the default output and a
# pipe source "testmic" (16 kHz mono float) as the default input, whose sound is what gets written
# into its FIFO. Tests that need their own microphone load further pipe sources into it.
start_pulse() {
    local runtime="$dir/pulse-runtime"
    mkdir -p "$runtime" "$dir/pulse-home"
    chmod 700 "$runtime"
    local fifo="$dir/testmic.fifo"
    rm -f "$fifo" # the pipe source makes its FIFO itself
    cat >"$dir/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$runtime/native
load-module module-null-sink sink_name=testspeaker sink_properties="device.description='Test Speaker'"
load-module module-pipe-source source_name=testmic file=$fifo format=float32le rate=16000 channels=1 source_properties="device.description='Test Microphone'"
set-default-sink testspeaker
set-default-source testmic
PA
    # The daemon refuses to autospawn or load the user's configuration: -n and our own script only.
    HOME="$dir/pulse-home" XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$dir/pulse-home" \
        pulseaudio -n -F "$dir/pulse.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --disallow-exit --log-target=file:"$dir/pulseaudio.log" >/dev/null 2>&1 &
    echo $! >"$dir/pulseaudio.pid"
    for _ in $(seq 1 100); do
        [ -S "$runtime/native" ] && break
        sleep 0.05
    done
    echo "export CORVALEN_TEST_PULSE_RUNTIME=$runtime"
    echo "export PULSE_SERVER=unix:$runtime/native"
    echo "export CORVALEN_TEST_MIC_FIFO=$fifo"
}

stop() {
    for service in pulseaudio openbox xvfb; do
        if [ -f "$dir/$service.pid" ]; then
            kill "$(cat "$dir/$service.pid")" 2>/dev/null || true
            rm -f "$dir/$service.pid"
        fi
    done
}

case "$action" in
start) start ;;
stop) stop ;;
*) echo "usage: $0 start|stop DIR [x11] [pulseaudio]" >&2; exit 2 ;;
esac
