#include "HUD/HUDController.h"

#include "Support/PreferenceKeys.h"

bool HUDController::isEnabled() {
    return PreferenceKeys::recordingViewEnabled();
}
