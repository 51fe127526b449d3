// The agent panel's cost per change of the bridge's queue: refresh() with a new card (build, lay
// out, fit the height) for a typical card and for a 200 kB plan, refresh() with the card
// unchanged, and, on an X display, the time from a request file landing in the inbox to the
// panel being mapped. Runs against a real bridge in a private home. Reports, never asserts.
#include "Agent/AgentBridge.h"
#include "Agent/AgentFiles.h"
#include "Agent/AgentPanel.h"
#include "Agent/AgentPanelController.h"
#include "Persistence/Paths.h"
#include "Support/AtomicFile.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("  %-40s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-40s median %8.3f ms   min %8.3f ms   p95 %8.3f ms   (%zu runs)\n", what,
                ms[ms.size() / 2], ms.front(), ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.size());
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void put(const Json& event) {
    std::filesystem::create_directories(Paths::inboxFolder());
    (void)AtomicFile::write(Paths::inboxFolder() / (AgentFiles::newRequestId() + ".json"), event.dump());
}

Json planEvent(const std::string& text, const std::string& cwd) {
    return {{"hook_event_name", "PreToolUse"},
            {"tool_name", "ExitPlanMode"},
            {"tool_input", {{"plan", text}}},
            {"cwd", cwd},
            {"session_id", "s"}};
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8().constData(), 1);
    const bool onDisplay = std::getenv("DISPLAY") && *std::getenv("DISPLAY");
    setenv("QT_QPA_PLATFORM", onDisplay ? "xcb" : "offscreen", 1);
    QApplication app(argc, argv);

    const std::string project = (home.path() + QStringLiteral("/orchard")).toStdString();
    std::filesystem::create_directories(project + "/.git");
    (void)AtomicFile::write(std::filesystem::path(project) / ".git" / "HEAD", "ref: refs/heads/main\n");

    AgentBridge bridge;
    AgentPanelController controller(bridge);
    double lastRefreshMs = 0;
    bridge.setOnPendingChange([&] {
        QElapsedTimer clock;
        clock.start();
        controller.refresh();
        lastRefreshMs = clock.nsecsElapsed() / 1e6;
    });
    bridge.start();

    std::string typical;
    for (int line = 1; line <= 8; ++line)
        typical += std::to_string(line) + ". Move the parser into its own module and test it\n";
    std::string large;
    while (large.size() < 200 * 1024)
        large += "- Rename `Store::shared()` callers in src/State and update the tests that mock it\n";

    std::printf("Agent panel (%s)\n", onDisplay ? "X display" : "offscreen");
    const int runs = 30;
    for (const auto& [name, text] : {std::pair{"refresh, new card (typical plan)", typical},
                                     std::pair{"refresh, new card (200 kB plan)", large}}) {
        std::vector<double> fresh;
        std::vector<double> unchanged;
        for (int run = 0; run < runs; ++run) {
            put(planEvent(text, project));
            if (!spinUntil([&] { return bridge.pending().size() == 1; }, 5000))
                break;
            fresh.push_back(lastRefreshMs);
            for (int again = 0; again < 5; ++again) {
                QElapsedTimer clock;
                clock.start();
                controller.refresh();
                unchanged.push_back(clock.nsecsElapsed() / 1e6);
            }
            bridge.answer(AgentDecision::makeAllow(), bridge.pending().front());
            spinUntil([&] { return !controller.panel()->isVisible(); }, 2000);
        }
        report(name, fresh);
        report(text.size() > 100000 ? "refresh, unchanged (200 kB plan)"
                                    : "refresh, unchanged (typical plan)",
               unchanged);
    }

    if (onDisplay) {
        std::vector<double> mapped;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            put(planEvent(typical, project));
            if (!spinUntil(
                    [&] {
                        const QWindow* window = controller.panel()->windowHandle();
                        return controller.panel()->isVisible() && window && window->isExposed();
                    },
                    5000))
                break;
            mapped.push_back(clock.nsecsElapsed() / 1e6);
            bridge.answer(AgentDecision::makeAllow(), bridge.pending().front());
            spinUntil([&] { return !controller.panel()->isVisible(); }, 2000);
        }
        report("request file to panel mapped", mapped);
    } else {
        std::printf("  request file to panel mapped: needs an X display (DISPLAY)\n");
    }
    bridge.stop();
    return 0;
}
