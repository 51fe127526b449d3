#include "Harness/FakeHub.h"

#include "Harness/JsonLines.h"
#include "Harness/TestEnvironment.h"

#include <QStringList>
#include <cstdlib>

FakeHub::FakeHub() {
    // Debian's own interpreter: a version manager's shim on PATH costs a second per start.
    const bool systemPython = std::filesystem::exists("/usr/bin/python3");
    m_process.setProgram(systemPython ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3"));
    m_process.setArguments({QStringLiteral(CORVALEN_FAKEHUB_SCRIPT), m_folder.path()});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(10'000))
        return;
    QByteArray line;
    while (!line.contains('\n') && m_process.waitForReadyRead(10'000))
        line += m_process.readAllStandardOutput();
    const QList<QByteArray> ports = line.trimmed().split(' ');
    if (ports.size() != 2)
        return;
    m_hubPort = ports[0].toInt();
    m_storePort = ports[1].toInt();
    setenv("CORVALEN_HUB_ENDPOINT", ("http://127.0.0.1:" + std::to_string(m_hubPort)).c_str(), 1);
}

FakeHub::~FakeHub() {
    unsetenv("CORVALEN_HUB_ENDPOINT");
    unsetenv("HF_TOKEN");
    m_process.kill();
    m_process.waitForFinished(5'000);
}

std::filesystem::path FakeHub::root() const {
    return m_folder.path().toStdString();
}

void FakeHub::addFile(const std::string& repo, const std::string& path, const std::string& bytes) {
    writeText(root() / "repos" / repo / path, bytes);
}

void FakeHub::addPatternFile(const std::string& repo, const std::string& path, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    addFile(repo, path, bytes);
}

void FakeHub::addWhisperCheckpoint(const std::string& repo, const std::string& prefix,
                                   std::size_t weightBytes) {
    addFile(repo, prefix + "config.json", "{\"d_model\": 8}");
    addFile(repo, prefix + "tokenizer.json", "{\"model\": {}}");
    addFile(repo, prefix + "generation_config.json", "{}");
    addPatternFile(repo, prefix + "model.safetensors", weightBytes);
    // Weights in formats we leave on the hub.
    addPatternFile(repo, prefix + "pytorch_model.bin", 512);
}

void FakeHub::configure(const nlohmann::json& config) {
    writeText(root() / "hub.json", config.dump());
}

std::vector<nlohmann::json> FakeHub::requests() const {
    return readJsonLines(root() / "requests.log");
}

void FakeHub::clearRequests() {
    std::error_code ignored;
    std::filesystem::remove(root() / "requests.log", ignored);
}
