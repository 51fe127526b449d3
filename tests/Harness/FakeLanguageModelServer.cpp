#include "Harness/FakeLanguageModelServer.h"

#include "Harness/TestEnvironment.h"
#include "Harness/TestServers.h"

FakeLanguageModelServer::FakeLanguageModelServer() {
    start();
}

FakeLanguageModelServer::~FakeLanguageModelServer() {
    stop();
}

bool FakeLanguageModelServer::start() {
    if (isRunning())
        return true;
    QStringList arguments{m_folder.path()};
    if (m_port > 0)
        arguments.append(QString::number(m_port));
    const QByteArray line = startPythonServer(m_process, QStringLiteral(CORVALEN_FAKELLM_SCRIPT), arguments);
    const int port = line.toInt();
    if (port <= 0)
        return false;
    m_port = port;
    return true;
}

void FakeLanguageModelServer::stop() {
    m_process.kill();
    m_process.waitForFinished(5'000);
}

std::filesystem::path FakeLanguageModelServer::root() const {
    return m_folder.path().toStdString();
}

void FakeLanguageModelServer::configure(const nlohmann::json& config) {
    writeText(root() / "llm.json", config.dump());
}

std::vector<nlohmann::json> FakeLanguageModelServer::requests() const {
    return readJsonLines(root() / "requests.log");
}

std::vector<nlohmann::json> FakeLanguageModelServer::chatRequests() const {
    std::vector<nlohmann::json> chats;
    for (const nlohmann::json& request : requests())
        if (request.value("path", "") == "/v1/chat/completions")
            chats.push_back(request);
    return chats;
}

void FakeLanguageModelServer::clearRequests() {
    std::error_code ignored;
    std::filesystem::remove(root() / "requests.log", ignored);
}
