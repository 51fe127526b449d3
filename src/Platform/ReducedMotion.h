#pragma once

#include <optional>
#include <string_view>

// Whether the user asked the desktop for less motion: GNOME's "enable-animations" off (read
// through the desktop portal), or KDE's animation speed set to instant (AnimationDurationFactor 0
// in kdeglobals). Asked once, on first use. Main thread.
namespace ReducedMotion {

bool isOn();
// Tests decide; nullopt asks the desktop again at the next call.
void setForTesting(std::optional<bool> on);

// Whether a kdeglobals text sets the animation speed to instant. For tests.
bool kdeAnimationsOff(std::string_view kdeglobals);

} // namespace ReducedMotion
