#include "Engine/Permissions.h"

#include "Engine/HotkeyManager.h"
#include "Platform/DesktopSettings.h"

namespace {

std::function<void()>& microphoneRequest() {
    static std::function<void()> request;
    return request;
}

} // namespace

void Permissions::repair() {
    HotkeyManager::reinstall();
    if (microphoneRequest())
        microphoneRequest()();
    HotkeyManager::armTrustWatcher();
}

void Permissions::openPane(const QString& paneId) {
    if (paneId == QLatin1String("Privacy_Microphone"))
        DesktopSettings::openSoundSettings();
    else if (paneId == QLatin1String("Privacy_Accessibility"))
        DesktopSettings::openKeyboardSettings();
}

void Permissions::setMicrophoneRequest(std::function<void()> request) {
    microphoneRequest() = std::move(request);
}
