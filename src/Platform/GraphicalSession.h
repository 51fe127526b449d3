#pragma once

// Whether the program can reach a display before Qt is asked to open one: Qt's platform plugins
// abort the process when none answers. Any thread; no Qt application needed.
namespace GraphicalSession {

// True when an X server (DISPLAY) or a Wayland compositor (WAYLAND_DISPLAY) accepts a connection,
// among the platforms Qt is told to use: the program's "-platform" argument, else QT_QPA_PLATFORM.
// A platform chosen there that needs no desktop session (offscreen, vnc, eglfs, ...) counts as
// reachable: whoever chose it knows what they run on.
bool displayReachable(int argc, const char* const* argv);

// What the user reads on standard error when it is not.
const char* noDisplaySentence();

} // namespace GraphicalSession
