#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

// The local language-model server stand-in (tests/fakellm/fakellm.py) as a real process on a
// loopback port. It can be stopped and started again on the same port, as a user's server is.
class FakeLanguageModelServer {
public:
    FakeLanguageModelServer();
    ~FakeLanguageModelServer();

    // Starts the server, on its earlier port when it ran before; false when it did not come up.
    bool start();
    void stop();

    bool isRunning() const { return m_process.state() == QProcess::Running && m_port > 0; }
    int port() const { return m_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // The behaviour keys of fakellm.py, read at each request.
    void configure(const nlohmann::json& config);
    // Every request so far, in order: {"method", "path", "body"}, or {"event": "closed"}.
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> chatRequests() const;
    void clearRequests();

private:
    std::filesystem::path root() const;

    QTemporaryDir m_folder;
    QProcess m_process;
    int m_port = 0;
};
