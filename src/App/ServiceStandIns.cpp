#include "App/ServiceStandIns.h"

#include "Agent/AgentPanelController.h"
#include "Support/AppVersion.h"
#include "Support/CVLog.h"
#include "UI/PageHeader.h"

#include <QVBoxLayout>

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
void startAutomaticUpdateChecks() {
    notBuilt("UpdateChecker");
}
void checkForUpdates() {
    notBuilt("UpdateChecker");
}
QCoro::Task<QString> diagnosticsReport() {
    notBuilt("Diagnostics");
    co_return AppVersion::line();
}
QWidget* makeFeedbackView() {
    notBuilt("FeedbackView");
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(28, 30, 28, 24);
    column->addWidget(new PageHeader(QStringLiteral("Feedback"), QStringLiteral("Not built yet.")));
    return view;
}
void showUpdateView(const QString& version) {
    notBuilt("UpdateView");
    CVLog::emit(QStringLiteral("update: %1 offered").arg(version));
}

} // namespace Services
