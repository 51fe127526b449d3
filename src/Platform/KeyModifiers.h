#pragma once

#include <cstdint>

// The four modifiers a shortcut and the held-key tracking care about. Lock keys (Caps Lock,
// Num Lock) and AltGr are never part of this set.
using KeyModifiers = std::uint8_t;

namespace KeyModifier {
inline constexpr KeyModifiers none = 0;
inline constexpr KeyModifiers shift = 1;
inline constexpr KeyModifiers control = 2;
inline constexpr KeyModifiers alt = 4;
inline constexpr KeyModifiers super = 8;
} // namespace KeyModifier

// What a key is to the key monitors: one of the four modifiers, a key that changes none of them
// (lock keys, AltGr), a pointer button, or any other key.
enum class KeyRole { alt, shift, control, super, lock, button, other };

constexpr KeyModifiers modifierOf(KeyRole role) {
    switch (role) {
    case KeyRole::alt:
        return KeyModifier::alt;
    case KeyRole::shift:
        return KeyModifier::shift;
    case KeyRole::control:
        return KeyModifier::control;
    case KeyRole::super:
        return KeyModifier::super;
    default:
        return KeyModifier::none;
    }
}
