#include "App/ServiceStandIns.h"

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

void toggleReadAloud() {
    notBuilt("ReadAloud");
}
void stopReadAloud() {
    notBuilt("ReadAloud");
}
bool isReadingAloud() {
    return false;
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
void showWhatsNew() {
    notBuilt("AuxWindows");
}
void showAbout() {
    notBuilt("AuxWindows");
}

} // namespace Services
