#pragma once

// The agent panel on the offscreen platform, driven as the application drives it: a real bridge
// listening on the test's inbox, request files written as the hook helper writes them, and the
// panel's refresh() as the bridge's change callback.

#include "Agent/AgentBridge.h"
#include "Agent/AgentCardView.h"
#include "Agent/AgentFiles.h"
#include "Agent/AgentPanel.h"
#include "Agent/AgentPanelController.h"
#include "Agent/AgentPanelRootView.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Support/AtomicFile.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QAbstractButton>
#include <QTest>
#include <memory>

class AgentPanelFixture : public TestEnvironment {
protected:
    using Json = nlohmann::json;

    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QString::fromLatin1(PreferenceKeys::agentYieldSecondsKey), 40.0);
        m_bridge = std::make_unique<AgentBridge>();
        m_controller = std::make_unique<AgentPanelController>(*m_bridge);
        m_bridge->setOnPendingChange([this] { m_controller->refresh(); });
        m_bridge->start();
        ASSERT_TRUE(m_bridge->isListening());
    }

    void TearDown() override {
        m_bridge->stop();
        m_controller.reset();
        m_bridge.reset();
        TestEnvironment::TearDown();
    }

    AgentBridge& bridge() { return *m_bridge; }
    AgentPanelController& controller() { return *m_controller; }
    AgentPanel* panel() { return m_controller->panel(); }
    AgentCardView* card() { return m_controller->rootView()->card(); }

    static void set(const char* key, Json value) {
        Preferences::standard().set(QString::fromLatin1(key), std::move(value));
    }
    static bool stored(const char* key) { return Preferences::standard().contains(QString::fromLatin1(key)); }

    // A project folder on a Git branch, as the agent's working folder.
    std::string project(const std::string& name = "orchard", const std::string& branch = "feature/pears") {
        const std::filesystem::path folder = home() / "src" / name;
        std::filesystem::create_directories(folder / ".git");
        writeText(folder / ".git" / "HEAD", "ref: refs/heads/" + branch + "\n");
        return folder.string();
    }

    // The event with the fields every hook call carries, written into the inbox as the helper
    // does; returns its ID. Waits until the bridge has queued it (count pending).
    std::string request(Json event, size_t pendingAfter) {
        event["session_id"] = "5f0c2e1a-session";
        event["transcript_path"] = (home() / ".claude" / "projects" / "t.jsonl").string();
        if (!event.contains("cwd"))
            event["cwd"] = project();
        event["permission_mode"] = "default";
        if (event.contains("tool_name"))
            event["tool_use_id"] = "toolu_01ABCDEF";
        const std::string id = AgentFiles::newRequestId();
        std::filesystem::create_directories(Paths::inboxFolder());
        EXPECT_TRUE(AtomicFile::write(Paths::inboxFolder() / (id + ".json"), event.dump()));
        EXPECT_TRUE(waitFor([&] { return bridge().pending().size() == pendingAfter; }, 3000)) << event.dump();
        return id;
    }

    static Json plan(const std::string& text) {
        return {{"hook_event_name", "PreToolUse"},
                {"tool_name", "ExitPlanMode"},
                {"tool_input", {{"plan", text}}}};
    }
    static Json permission(const std::string& tool, Json input) {
        return {
            {"hook_event_name", "PermissionRequest"}, {"tool_name", tool}, {"tool_input", std::move(input)}};
    }
    static Json finished(const std::string& message) {
        return {
            {"hook_event_name", "Stop"}, {"stop_hook_active", false}, {"last_assistant_message", message}};
    }
    static Json question(Json questions) {
        return {{"hook_event_name", "PreToolUse"},
                {"tool_name", "AskUserQuestion"},
                {"tool_input", {{"questions", std::move(questions)}}}};
    }

    std::filesystem::path responseFile(const std::string& id) const {
        return AgentFiles::responseFile(Paths::agentFolder(), id);
    }
    bool answered(const std::string& id) const { return std::filesystem::exists(responseFile(id)); }
    std::string response(const std::string& id) {
        EXPECT_TRUE(waitFor([&] { return answered(id); }, 2000)) << "no answer for " << id;
        return answered(id) ? readText(responseFile(id)) : std::string("<none>");
    }

    // The widgets of the card shown, found by the name a screen reader reads.
    template <typename T = QWidget>
    T* shown(const QString& name) {
        if (!card())
            return nullptr;
        for (T* widget : card()->findChildren<T*>())
            if (widget->accessibleName() == name && widget->isVisibleTo(card()))
                return widget;
        return nullptr;
    }
    QAbstractButton* button(const QString& name) { return shown<QAbstractButton>(name); }

    // A click as a user makes it: on a card that has been on screen long enough to be read.
    void click(const QString& name) {
        QAbstractButton* target = button(name);
        ASSERT_TRUE(target) << name.toStdString();
        QTest::qWait(AgentCardView::pressDelayMs + 20);
        QTest::mouseClick(target, Qt::LeftButton);
    }

    std::unique_ptr<AgentBridge> m_bridge;
    std::unique_ptr<AgentPanelController> m_controller;
};
