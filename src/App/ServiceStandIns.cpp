#include "App/ServiceStandIns.h"

#include "Agent/AgentPanelController.h"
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

class ReadAloudStandIn : public ReadAloudService {
public:
    bool isSpeaking() const override { return false; }
    void toggle() override { notBuilt("ReadAloud"); }
    void stop() override { notBuilt("ReadAloud"); }
    // Nothing here ever starts or stops speaking, so there is no change to report.
    void setOnSpeakingChange(std::function<void()>) override {}
};

} // namespace

void notBuiltYet(const QString& name) {
    notBuilt(name.toStdString().c_str());
}

ReadAloudService& readAloud() {
    static ReadAloudStandIn standIn;
    return standIn;
}
void refreshAgentPanel() {
    AgentPanelController::shared().refresh();
}

} // namespace Services
