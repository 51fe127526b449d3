#include "Persistence/Paths.h"

#include "Persistence/PreferencesFile.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

// The XDG base-directory rule: the variable when it holds an absolute path, else the fallback
// under the home folder.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value && *value == '/')
        return value;
    return homeFolder() / fallbackUnderHome;
}

std::optional<std::string> appFolderDirectory() {
    return PreferencesFile::stringValue(PreferencesFile::read(Paths::preferencesFile()),
                                        Paths::appFolderDirectoryKey);
}

} // namespace

namespace Paths {

std::filesystem::path preferencesFile(const std::string& domain) {
    return xdgFolder("XDG_CONFIG_HOME", ".config") / (domain + ".json");
}

std::filesystem::path applicationSupport() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path dataRootFor(const std::optional<std::string>& stored) {
    if (stored && !stored->empty() && std::filesystem::path(*stored).is_absolute())
        return std::filesystem::path(*stored) / "Corvalen";
    return applicationSupport() / "Corvalen";
}

std::filesystem::path dataRoot() {
    return dataRootFor(appFolderDirectory());
}

std::filesystem::path modesFolder() {
    return dataRoot() / "modes";
}
std::filesystem::path settingsFolder() {
    return dataRoot() / "settings";
}
std::filesystem::path recordingsFolder() {
    return dataRoot() / "recordings";
}
std::filesystem::path modelsFolder() {
    return dataRoot() / "models";
}
std::filesystem::path logsFolder() {
    return dataRoot() / "Logs";
}
std::filesystem::path agentFolder() {
    return dataRoot() / "agent";
}
std::filesystem::path inboxFolder() {
    return agentFolder() / "inbox";
}
std::filesystem::path responsesFolder() {
    return agentFolder() / "responses";
}

void ensureAll() {
    const std::filesystem::path folders[] = {dataRoot(),         modesFolder(),  settingsFolder(),
                                             recordingsFolder(), modelsFolder(), logsFolder(),
                                             agentFolder(),      inboxFolder(),  responsesFolder()};
    for (const auto& folder : folders) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
}

} // namespace Paths
