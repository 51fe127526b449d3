#pragma once

#include "Agent/AgentDecision.h"
#include "Agent/AgentRequest.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QFileSystemWatcher;

// The application's end of the bridge to the coding agent. While it listens it holds the bridge
// lock, watches the inbox for request files written by the hook helper, answers at once what it
// does not show, queues the rest (newest last) and writes each answer as a response file.
// Answers come from the panel's cards, a dictated sentence, the Escape key or a request's yield
// deadline. Main thread only.
class AgentBridge : public QObject {
    Q_OBJECT

public:
    static AgentBridge& shared();

    AgentBridge();
    // Lets go of the lock without answering: as when the process ends.
    ~AgentBridge() override;

    const std::vector<AgentRequest>& pending() const { return m_pending; }
    bool isListening() const { return m_watcher != nullptr; }

    // Run after every change of pending() made by the bridge (as is pendingChanged()).
    void setOnPendingChange(std::function<void()> callback) { m_onPendingChange = std::move(callback); }

    void start();
    void stop();

    // Answers a pending request; one that is no longer pending is left alone, since its helper
    // has been answered already (or has given up) and nobody would read a second answer.
    void answer(const AgentDecision& decision, const AgentRequest& request);
    // Records the rule in the request's project and allows it once; the rule must be the one the
    // request offers.
    void allowAlways(const QString& rule, const AgentRequest& request);
    // True when the text became the answer to the newest pending request.
    bool deliverSpoken(const QString& text);
    // Yields the newest pending request; nothing when none is pending.
    void dismissCurrent();

    // The yield deadline in milliseconds: "agentYieldSeconds", kept below the helper's backstop.
    static int yieldMilliseconds();

Q_SIGNALS:
    void pendingChanged();

private:
    void scheduleScan();
    void scan();
    // Removes a request file that is no event of the agent's (see AgentFiles' limits), unanswered.
    void refuse(const QString& id, const std::filesystem::path& file, const QString& reason);
    void enqueue(AgentRequest request);
    static bool enabled(AgentRequest::Kind::Case kind);
    void discardStale();
    void writeResponse(const QByteArray& bytes, const QString& id);
    void writeDecision(const AgentDecision& decision, const AgentRequest& request);
    void notifyPendingChange();
    void releaseLock();
    void cancelDeadline(const QString& id);

    std::vector<AgentRequest> m_pending;
    QFileSystemWatcher* m_watcher = nullptr;
    QTimer m_scanTimer;
    std::map<QString, QTimer*> m_deadlines; // children of the bridge
    std::set<QString> m_seen;
    std::optional<int> m_lock;
    std::function<void()> m_onPendingChange;
};
