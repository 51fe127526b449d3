#pragma once

#include "Platform/Shortcut.h"

#include <QObject>
#include <QString>
#include <vector>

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

    // A shortcut the desktop binds by name (the GlobalShortcuts portal): the desktop, not this
    // program, settles the keys in its own dialog; ours are only a preference.
    struct Named {
        QString id;          // "pushToTalk", "readAloud"
        QString description; // what the desktop's dialog shows
        Shortcut preferred;
    };
    // True for a backend that binds by name: grab() and release() then do nothing, bind() and
    // the signals below do the work, and no other program's keys can be probed.
    virtual bool bindsByName() const { return false; }
    // Replaces every binding with these; an empty list drops them all.
    virtual void bind(const std::vector<Named>& shortcuts) { Q_UNUSED(shortcuts); }
    // Drops the bindings and binds the same shortcuts again, so the desktop asks anew.
    virtual void rebind() {}
    // The keys the desktop bound to the id, as it words them; empty while unbound or unknown.
    virtual QString triggerDescription(const QString& id) const {
        Q_UNUSED(id);
        return {};
    }

Q_SIGNALS:
    void pressed(const Shortcut& shortcut);
    // From a backend that binds by name: the id's keys went down, and up again.
    void activated(const QString& id);
    void deactivated(const QString& id);
    // The desktop bound, re-bound or dropped keys (triggerDescription() changed).
    void bindingsChanged();
};
