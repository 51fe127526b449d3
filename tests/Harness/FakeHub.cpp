#include "Harness/FakeHub.h"

#include "Harness/TestEnvironment.h"
#include "Harness/TestServers.h"

#include <QStringList>
#include <cstdlib>

FakeHub::FakeHub() {
    const QByteArray line =
        startPythonServer(m_process, QStringLiteral(CORVALEN_FAKEHUB_SCRIPT), {m_folder.path()});
    const QList<QByteArray> ports = line.split(' ');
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
