#include "Harness/FakeService.h"

#include "Harness/TestEnvironment.h"
#include "Harness/TestServers.h"

#include <cstdlib>

FakeService& FakeService::shared() {
    static FakeService service;
    return service;
}

FakeService::FakeService() {
    const QByteArray line =
        startPythonServer(m_process, QStringLiteral(CORVALEN_FAKESERVICE_SCRIPT), {m_folder.path()});
    m_port = line.toInt();
    if (m_port > 0)
        setenv("CORVALEN_SERVICE_URL", baseURL().c_str(), 1);
}

FakeService::~FakeService() {
    m_process.kill();
    m_process.waitForFinished(5'000);
}

std::string FakeService::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::filesystem::path FakeService::root() const {
    return m_folder.path().toStdString();
}

void FakeService::reset() {
    std::error_code ignored;
    std::filesystem::remove_all(root() / "files", ignored);
    std::filesystem::create_directories(root() / "files", ignored);
    std::filesystem::remove(root() / "requests.log", ignored);
    std::filesystem::remove(root() / "hangups.log", ignored);
    m_config = nlohmann::json::object();
    m_config["generation"] = ++m_generation;
    writeConfig();
}

void FakeService::addFile(const std::string& name, const std::string& bytes) {
    writeText(root() / "files" / name, bytes);
}

void FakeService::setVersion(const std::string& version) {
    m_config["version"] = version;
    writeConfig();
}

void FakeService::setRoute(const std::string& path, const nlohmann::json& answer) {
    m_config["routes"][path] = answer;
    writeConfig();
}

std::vector<nlohmann::json> FakeService::requests() const {
    return readJsonLines(root() / "requests.log");
}

std::vector<std::string> FakeService::hangUps() const {
    std::vector<std::string> paths;
    for (const nlohmann::json& entry : readJsonLines(root() / "hangups.log"))
        paths.push_back(entry.value("path", ""));
    return paths;
}

void FakeService::writeConfig() {
    // The server reads the file at every request: write it whole, then rename it into place.
    const std::filesystem::path temporary = root() / "service.json.tmp";
    writeText(temporary, m_config.dump());
    std::filesystem::rename(temporary, root() / "service.json");
}
