#pragma once

#include "Platform/KeyModifiers.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

// A global shortcut: one key, named by its X keysym (letters always in lower case), plus a set
// of modifiers. Two shortcuts are equal when both are equal.
struct Shortcut {
    std::uint32_t keysym = 0;
    KeyModifiers modifiers = KeyModifier::none;

    // The stored form, "Ctrl+Alt+space": modifier names (Ctrl, Alt, Shift, Super; any letter
    // case, "Control" and "Meta" accepted) joined by "+", then the keysym's name. None for text
    // that names no key, names a modifier (Shift, Ctrl, Alt, Super, AltGr) as the key, or repeats a
    // part.
    static std::optional<Shortcut> fromText(const QString& text);
    // The keys a desktop's shortcut dialog says it bound: the shortcuts portal's own wording
    // ("CTRL+ALT+space", "LOGO+d") or a desktop's ("Meta+D", "Ctrl+Alt+Space"), alternatives
    // joined by ", ". Num Lock is not one of our modifiers and is left out. Wording that names no
    // key gives nothing.
    static std::vector<Shortcut> fromTriggerDescription(const QString& description);
    // A key pressed in a recorder control, as the recorder stores it: a key with Ctrl, Alt or
    // Super (Shift may join them), or F1–F24 with no modifier at all. The keysym is taken in
    // lower case. None for a modifier key on its own or any other key.
    static std::optional<Shortcut> recorded(std::uint32_t keysym, KeyModifiers modifiers);
    QString text() const;
    // What users read, "Ctrl+Alt+Space": the key's name with a capital first letter.
    QString displayText() const;

    bool operator==(const Shortcut&) const = default;
};
