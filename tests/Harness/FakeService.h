#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The product's web service stand-in (tests/fakeservice/fakeservice.py) as a real process on a
// free local port. The application builds its service addresses once per run, so one server
// serves the whole test program: shared() starts it on first use and points
// CORVALEN_SERVICE_URL at it before anything reads the addresses; reset() gives each test a
// clean server (no files, no overrides, an empty request log).
class FakeService {
public:
    static FakeService& shared();

    FakeService();
    ~FakeService();

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string baseURL() const;
    std::filesystem::path root() const;

    // Forgets files, overrides, requests and hang-ups.
    void reset();
    // A file served at "/<name>" (for example "download" or "download.minisig").
    void addFile(const std::string& name, const std::string& bytes);
    // The version that "/version.json" announces.
    void setVersion(const std::string& version);
    // An override of one path's answer: {"status", "body", "json", "contentType", "stall",
    // "stallAfter", "drop", "throttle", "times"} (see the script).
    void setRoute(const std::string& path, const nlohmann::json& answer);

    // Every request so far: {"method", "path", "headers", "body", "bodyBytes"}.
    std::vector<nlohmann::json> requests() const;
    // The paths of stalled requests whose client hung up before the answer, in order.
    std::vector<std::string> hangUps() const;

private:
    void writeConfig();

    QTemporaryDir m_folder;
    QProcess m_process;
    int m_port = 0;
    int m_generation = 0;
    nlohmann::json m_config = nlohmann::json::object();
};
