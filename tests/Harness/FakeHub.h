#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The model hub stand-in (tests/fakehub/fakehub.py) as a real process on free local ports.
// Creating one points CORVALEN_HUB_ENDPOINT at it; destroying it stops the process and clears
// the variable (and HF_TOKEN, which tests set to exercise gated repositories).
class FakeHub {
public:
    FakeHub();
    ~FakeHub();

    bool isRunning() const { return m_hubPort > 0; }
    int hubPort() const { return m_hubPort; }
    int storePort() const { return m_storePort; }
    std::filesystem::path root() const;

    // A file of the repository with the given bytes, or `size` bytes of a repeatable pattern.
    void addFile(const std::string& repo, const std::string& path, const std::string& bytes);
    void addPatternFile(const std::string& repo, const std::string& path, std::size_t size);
    // A Whisper checkpoint folder (config, tokenizer, weights) at `prefix` in the repository.
    void addWhisperCheckpoint(const std::string& repo, const std::string& prefix,
                              std::size_t weightBytes = 4096);
    void configure(const nlohmann::json& config);

    // Every request so far: {"host": "hub"|"store", "path", "auth", "range"}.
    std::vector<nlohmann::json> requests() const;
    void clearRequests();

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    int m_hubPort = 0;
    int m_storePort = 0;
};
