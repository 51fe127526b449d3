#include "App/ServiceStandIns.h"

#include "Engine/LevelBuffer.h"
#include "Support/CVLog.h"

#include <set>
#include <string>

namespace Services {

namespace {

void notBuilt(const char* name) {
    static std::set<std::string> logged;
    if (logged.insert(name).second)
        CVLog::emit(std::string(name) + ": not built yet");
}

} // namespace

void recoverFromANECrash() {
    notBuilt("ComputePolicy");
}
void installHotkeys() {
    notBuilt("HotkeyManager");
}
void warmUpDictation() {
    notBuilt("DictationController");
}
void toggleDictation() {
    notBuilt("DictationController");
}
void toggleReadAloud() {
    notBuilt("ReadAloud");
}
bool isReadingAloud() {
    return false;
}
void reactWithSound(const DictationState&) {
    notBuilt("SoundPlayer");
}
void refreshAgentPanel() {
    notBuilt("AgentPanelController");
}
void startAutomaticUpdateChecks() {
    notBuilt("UpdateChecker");
}
void checkForUpdates() {
    notBuilt("UpdateChecker");
}
void recoverDuckedVolume() {
    notBuilt("AudioDucker");
}
void restoreDuckedVolume() {
    notBuilt("AudioDucker");
}
void showWhatsNew() {
    notBuilt("AuxWindows");
}
void showAbout() {
    notBuilt("AuxWindows");
}

LevelBuffer& recorderLevels() {
    static LevelBuffer levels;
    return levels;
}

} // namespace Services
