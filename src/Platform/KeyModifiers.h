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
