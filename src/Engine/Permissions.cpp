#include "Engine/Permissions.h"

#include "Engine/HotkeyManager.h"
#include "Engine/Paster.h"
#include "Platform/DesktopSettings.h"
#include "Platform/InputTrust.h"

namespace {

std::function<void()>& microphoneRequest() {
    static std::function<void()> request;
    return request;
}

} // namespace

void Permissions::repair() {
    // A desktop that granted keyboard control through its portal asks again at the next paste.
    if (InputTrust* trust = Paster::trust())
        trust->forgetGrant();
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
