#include "Harness/FakeLanguageModelServer.h"

#include "Harness/JsonLines.h"
#include "Harness/TestEnvironment.h"

FakeLanguageModelServer::FakeLanguageModelServer() {
    start();
}

FakeLanguageModelServer::~FakeLanguageModelServer() {
    stop();
}

bool FakeLanguageModelServer::start() {
    if (isRunning())
        return true;
    // Debian's own interpreter: a version manager's shim on PATH costs a second per start.
    const bool systemPython = std::filesystem::exists("/usr/bin/python3");
    m_process.setProgram(systemPython ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3"));
    QStringList arguments{QStringLiteral(CORVALEN_FAKELLM_SCRIPT), m_folder.path()};
    if (m_port > 0)
        arguments.append(QString::number(m_port));
    m_process.setArguments(arguments);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(10'000))
        return false;
    QByteArray line;
    while (!line.contains('\n') && m_process.waitForReadyRead(10'000))
        line += m_process.readAllStandardOutput();
    const int port = line.trimmed().toInt();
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
