#pragma once

#include <QString>

// The synthetic keystrokes this program types into other windows.
enum class KeyChord {
    controlV,      // paste in most applications
    controlShiftV, // paste in terminals, where Ctrl+V inserts the next key verbatim
    shiftInsert,   // paste of the PRIMARY selection in XTerm and URxvt
    controlC,      // copy
    controlShiftC, // copy in terminals, where Ctrl+C interrupts
    controlTap,    // Ctrl pressed and released: keeps a lone Alt release from opening a menu bar
};

// Keystrokes sent to whatever window has the keyboard focus. Main thread only.
class KeyInjector {
public:
    virtual ~KeyInjector() = default;

    // The paste and copy chords that suit the active window.
    virtual KeyChord pasteChord() = 0;
    virtual KeyChord copyChord() = 0;
    // Types the chord, lifting modifiers the user holds around it. False when it cannot be
    // made, for example when the keyboard layout has no key for it.
    virtual bool send(KeyChord chord) = 0;
};

// The chord that pastes into a window of the given WM_CLASS (instance and class names, either of
// which may name the terminal, in any case): Shift+Insert for XTerm and URxvt, Ctrl+Shift+V for
// other terminals, Ctrl+V otherwise. The copy chord follows the same split.
KeyChord pasteChordForWindowClass(const QString& instance, const QString& windowClass);
KeyChord copyChordForWindowClass(const QString& instance, const QString& windowClass);
