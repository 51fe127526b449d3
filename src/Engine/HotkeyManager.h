#pragma once

#include <optional>

class GlobalShortcuts;
class HotkeyGestures;
class InputTrust;
class KeyInjector;
class KeyMonitor;
class QString;

// What a key the user binds in the desktop or compositor asks of a running copy (`corvalen
// --toggle` and the like, through the single-instance socket): the actions of the shortcuts, of
// Escape, and of Alt going down and up, so a press-and-release binding is a hold-Alt take.
enum class HotkeyCommand { toggle, readAloud, cancel, hold, release };

// The application's only source of global keyboard input: the two named shortcuts, Alt held
// alone (push-to-talk), Escape, and any other key ending a push-to-talk take. Every key it
// recognises becomes a call of the gestures, posted to the main thread. Installed once at
// launch; main thread only.
class HotkeyManager {
public:
    struct Facilities {
        GlobalShortcuts* shortcuts = nullptr; // absent without X11 until the desktop portal offers its own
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
    // The shortcuts arrived after install() (the desktop portal answers later): they take over
    // from whatever held the named shortcuts. Ignored before install().
    static void useShortcuts(GlobalShortcuts* shortcuts);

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

    // Acts on a command as on its key: ignored while suspended or before install().
    static void perform(HotkeyCommand command);
    // The command a word names ("toggle", "read-aloud", "cancel", "hold", "release"), or none.
    static std::optional<HotkeyCommand> commandNamed(const QString& word);
};
