/*
 * Renders the coding agent's cards to PNG files by feeding a real AgentBridge through its inbox
 * folder. renderAgentCards creates a project folder with a git HEAD, then for each shot writes
 * that shot's hook events as JSON request files and waits for the bridge's pending count to grow
 * by one per file. It then runs the shot's optional preparation, waits out the animations and
 * paints the panel's root view over a gradient backdrop in light and in dark. After each shot it
 * dismisses every pending request and waits for the panel to hide, so each shot starts from an
 * empty queue.
 */
#include "AgentCardShots.h"

#include "Agent/AgentBridge.h"
#include "Agent/AgentCardView.h"
#include "Agent/AgentFiles.h"
#include "Agent/AgentPanel.h"
#include "Agent/AgentPanelController.h"
#include "Agent/AgentPanelRootView.h"
#include "Persistence/Paths.h"
#include "Support/AtomicFile.h"
#include "Support/Preferences.h"
#include "UI/DS.h"

#include <QAbstractButton>
#include <QLinearGradient>
#include <QPainter>
#include <QTest>
#include <QVariantAnimation>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

using Json = nlohmann::json;

// One picture set: the name goes into the file name, the events are written in order, and prepare,
// when set, acts on the card before it is captured.
struct CardShot {
    const char* name;
    std::vector<Json> events; // oldest first
    std::function<void(AgentPanelController&)> prepare;
};

// A diagonal gradient from the top-left to the bottom-right corner, so the panel's translucent
// parts are painted over something other than transparency.
QImage backdrop(QSize size, bool dark) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, dark ? QColor(0x2B, 0x33, 0x40) : QColor(0xC9, 0xD6, 0xE3));
    gradient.setColorAt(1, dark ? QColor(0x3C, 0x2E, 0x3A) : QColor(0xE8, 0xDF, 0xD0));
    painter.fillRect(image.rect(), gradient);
    return image;
}

void clickOn(AgentPanelController& controller, const QString& name) {
    // Searches every button on the current card and clicks the first one whose accessible name
    // matches; when none matches, nothing is clicked.
    for (QAbstractButton* button : controller.rootView()->card()->findChildren<QAbstractButton*>())
        if (button->accessibleName() == name) {
            // Waits out AgentCardView::pressDelayMs, plus 20 ms, before the click.
            QTest::qWait(AgentCardView::pressDelayMs + 20);
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
}

bool waitFor(const std::function<bool()>& done) {
    // Gives up after 3 s; the callers here discard the result, so a state that never comes only
    // delays the capture.
    return QTest::qWaitFor(done, 3000);
}

} // namespace

void renderAgentCards(const QString& folder) {
    // The project folder lives under HOME, which the caller is expected to point at a throw-away
    // folder.
    const std::string project =
        (QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/src/orchard")).toStdString();
    // A .git folder with a HEAD naming a branch makes the events' cwd look like a git checkout on
    // that branch.
    std::filesystem::create_directories(project + "/.git");
    (void)AtomicFile::write(std::filesystem::path(project) / ".git" / "HEAD",
                            "ref: refs/heads/feature/pears\n");
    // Every event gets the same session id and cwd, so all of them belong to one session in this
    // project.
    auto event = [&](Json fields) {
        fields["session_id"] = "5f0c2e1a";
        fields["cwd"] = project;
        return fields;
    };
    const Json plan = event({{"hook_event_name", "PreToolUse"},
                             {"tool_name", "ExitPlanMode"},
                             {"tool_input",
                              {{"plan", "1. Move the parser into src/Parse and give it its own tests.\n"
                                        "2. Replace the three hand-written tokenizers with the new one.\n"
                                        "3. Run the suite and fix what breaks.\n"
                                        "4. Update docs/ARCHITECTURE.md."}}}});
    const Json permission = event({{"hook_event_name", "PermissionRequest"},
                                   {"tool_name", "Bash"},
                                   {"tool_input", {{"command", "npm run test -- --coverage"}}}});
    const Json finished =
        event({{"hook_event_name", "Stop"},
               {"last_assistant_message", "Done \u2014 the parser lives in src/Parse now and all "
                                          "212 tests pass. I left the old tokenizers in place "
                                          "behind a flag until you have tried it."}});
    const Json question =
        event({{"hook_event_name", "PreToolUse"},
               {"tool_name", "AskUserQuestion"},
               {"tool_input",
                {{"questions",
                  {{{"question", "Which backend should the benchmark use?"},
                    {"options",
                     {{{"label", "CPU & GPU"}, {"description", "Fastest where a GPU is present"}},
                      {{"label", "CPU only"}, {"description", "The same numbers on every machine"}}}}}}}}}});
    const Json questions =
        event({{"hook_event_name", "PreToolUse"},
               {"tool_name", "AskUserQuestion"},
               {"tool_input",
                {{"questions",
                  {{{"question", "Which checks should run before merging?"},
                    {"multiSelect", true},
                    {"options", {{{"label", "Lint"}}, {{"label", "Unit tests"}}, {{"label", "Benchmarks"}}}}},
                   {{"question", "Squash the commits?"},
                    {"options", {{{"label", "Yes"}}, {{"label", "No"}}}}}}}}}});
    // The stepper shot queues three requests, oldest first, and clicks "Older request" so the
    // stepper moves away from the newest one; the questions shot ticks one option of its
    // multi-select question.
    const std::vector<CardShot> shots = {
        {"plan", {plan}, {}},
        {"permission", {permission}, {}},
        {"finished", {finished}, {}},
        {"question", {question}, {}},
        {"questions", {questions}, [](AgentPanelController& c) { clickOn(c, QStringLiteral("Unit tests")); }},
        {"stepper",
         {plan, permission, finished},
         [](AgentPanelController& c) { clickOn(c, QStringLiteral("Older request")); }},
    };

    Preferences::standard().set(QStringLiteral("agentYieldSeconds"), 100.0);
    AgentBridge bridge;
    AgentPanelController controller(bridge);
    // The controller redraws whenever the bridge's pending list changes, which is how written
    // files turn into visible cards.
    bridge.setOnPendingChange([&] { controller.refresh(); });
    bridge.start();
    for (const CardShot& shot : shots) {
        for (const Json& each : shot.events) {
            // Counting before each write lets the wait below confirm that this one file was picked
            // up, so the events enter the queue in their listed order.
            const size_t before = bridge.pending().size();
            std::filesystem::create_directories(Paths::inboxFolder());
            (void)AtomicFile::write(Paths::inboxFolder() / (AgentFiles::newRequestId() + ".json"),
                                    each.dump());
            waitFor([&] { return bridge.pending().size() == before + 1; });
        }
        if (shot.prepare)
            shot.prepare(controller);
        QTest::qWait(DS::Motion::state().durationMs + 50); // a card that replaced another fades in
        // Waits for the panel's rise animation to stop, so the card is captured in its resting
        // position.
        waitFor([&] { return controller.riseAnimation()->state() == QAbstractAnimation::Stopped; });
        for (const char* appearance : {"light", "dark"}) {
            Preferences::standard().set(QStringLiteral("appearance"), appearance);
            // A short wait lets the appearance change reach the widgets before rendering.
            QTest::qWait(30);
            QWidget* root = controller.rootView();
            QImage image = backdrop(root->size(), QLatin1String(appearance) == QLatin1String("dark"));
            QPainter painter(&image);
            root->render(&painter);
            painter.end();
            // For example "agent-stepper-dark.png".
            image.save(QStringLiteral("%1/agent-%2-%3.png")
                           .arg(folder, QLatin1String(shot.name), QLatin1String(appearance)));
        }
        // Dismisses requests one at a time until none is pending, emptying the queue for the next
        // shot.
        while (!bridge.pending().empty())
            bridge.dismissCurrent();
        // The next shot's cards start from a hidden panel, so the "fades in" wait applies to it
        // again.
        waitFor([&] { return !controller.panel()->isVisible(); });
    }
    // Stops the bridge once every shot has been captured.
    bridge.stop();
}
