#pragma once

#include "Platform/Shortcut.h"

#include <QObject>

// System-wide key grabs. A grabbed shortcut reports each press once (auto-repeat does not count)
// wherever the focus is. Main thread only.
class GlobalShortcuts : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // False when the shortcut cannot be held: another program already grabs it, or no key of
    // the current keyboard layout makes its keysym. Grabbing a held shortcut again is harmless.
    virtual bool grab(const Shortcut& shortcut) = 0;
    virtual void release(const Shortcut& shortcut) = 0;
    // Whether another program holds the shortcut, by a trial grab released at once. A shortcut
    // this object holds itself is not probed and reads as free.
    virtual bool isTakenElsewhere(const Shortcut& shortcut) = 0;

    // The keysym of the key's first level in the current keyboard map, whatever modifiers are
    // held (so Shift+1 is still "1"); 0 when unknown.
    virtual std::uint32_t keysymOfKeycode(std::uint32_t keycode) const {
        Q_UNUSED(keycode);
        return 0;
    }

    struct KeysDown {
        bool key = false;       // the key of a held shortcut
        bool modifiers = false; // a modifier of a held shortcut
    };
    // What of the held shortcuts is pressed right now, as the server has it. While a shortcut's
    // key is down its grab has the keyboard: keystrokes typed then reach this program, not the
    // window in front.
    virtual KeysDown keysDown() = 0;

Q_SIGNALS:
    void pressed(const Shortcut& shortcut);
};
