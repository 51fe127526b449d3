#pragma once

class GlobalShortcuts;
class HotkeyGestures;
class InputTrust;
class KeyInjector;
class KeyMonitor;

// The application's only source of global keyboard input: the two named shortcuts, Alt held
// alone (push-to-talk), Escape, and any other key ending a push-to-talk take. Every key it
// recognises becomes a call of the gestures, posted to the main thread. Installed once at
// launch; main thread only.
class HotkeyManager {
public:
    struct Facilities {
        GlobalShortcuts* shortcuts = nullptr; // absent without an X11 session
        KeyMonitor* monitor = nullptr;        // absent without an X11 session
        KeyInjector* injector = nullptr;      // absent without an X11 session
        InputTrust* trust = nullptr;
        HotkeyGestures* gestures = nullptr;
    };

    // Hands the grabs to the shortcut recorder, binds the shortcut actions, follows the recorder's capture
    // notice, starts the key monitor and arms the trust watcher. A second install replaces the first.
    static void install(Facilities facilities);
    // Stops everything install() started. For quitting and tests.
    static void uninstall();

    // "holdOptionToTalk", true when absent; read at every qualifying Alt event.
    static bool holdOptionEnabled();

    static bool suspended();
    // Turning it on cancels a take in progress; while on, the monitor's events are ignored.
    static void setSuspended(bool suspended);

    // Takes the current trust as the baseline and checks it every 30 s; when it flips, the
    // key monitor is installed anew.
    static void armTrustWatcher();

    // Grabs the shortcuts again and restarts the key monitor (the permission repair).
    static void reinstall();
};
