#pragma once

#include "Platform/KeyModifiers.h"

#include <QObject>
#include <cstdint>

// Watches every key of the session without consuming any, the way the hold-Alt and Escape
// handling needs it. Transitions this program injected itself are not reported. Main thread.
class KeyMonitor : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Starting twice is harmless; stop() ends the reports until the next start().
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // The modifiers the user holds right now (our own keystrokes are not counted).
    virtual KeyModifiers heldModifiers() const = 0;
    // Whether an Alt key (left or right, never AltGr) is down right now.
    bool isAltHeld() const { return heldModifiers() & KeyModifier::alt; }

Q_SIGNALS:
    // A modifier key went down or up. `held` is the set after the change; `altKey` tells whether
    // the key that changed was an Alt key itself.
    void modifiersChanged(KeyModifiers held, bool altKey);
    // Any other key went down (auto-repeat included), or a pointer button was pressed while
    // Alt was held (Alt and a drag moves windows, which must end a hold-Alt take too). `keysym`
    // is the key's keysym without Shift or another group (letters in lower case, as shortcuts
    // name them); 0 for a pointer button.
    void keyPressed(bool escape, std::uint32_t keysym);
};
