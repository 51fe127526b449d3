#include "App/ServiceStandIns.h"

#include "Agent/AgentPanelController.h"
#include "Engine/ReadAloud.h"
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

void notBuiltYet(const QString& name) {
    notBuilt(name.toStdString().c_str());
}

ReadAloudService& readAloud() {
    return ReadAloud::shared();
}
void refreshAgentPanel() {
    AgentPanelController::shared().refresh();
}

} // namespace Services
