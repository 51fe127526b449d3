#include "Persistence/Paths.h"

#include "Persistence/PreferencesFile.h"

#include <cstdlib>
#include <mutex>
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

// The stored "appFolderDirectory" as last read from one preferences file. Tied to the file's
// path, so that a process pointed at other home folders (the test suite) reads afresh.
struct RememberedRoot {
    std::mutex mutex;
    std::filesystem::path file;
    bool known = false;
    std::optional<std::string> appFolderDirectory;
};

RememberedRoot& rememberedRoot() {
    static RememberedRoot remembered;
    return remembered;
}

std::optional<std::string> appFolderDirectory() {
    const std::filesystem::path file = Paths::preferencesFile();
    RememberedRoot& remembered = rememberedRoot();
    std::lock_guard lock(remembered.mutex);
    if (!remembered.known || remembered.file != file) {
        const PreferencesFile::Contents contents = PreferencesFile::read(file);
        remembered.file = file;
        remembered.known = true;
        remembered.appFolderDirectory =
            PreferencesFile::stringValue(contents.domain, Paths::appFolderDirectoryKey);
    }
    return remembered.appFolderDirectory;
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

void rememberPreferences(const std::filesystem::path& file, const nlohmann::json& domain) {
    if (file != preferencesFile())
        return;
    RememberedRoot& remembered = rememberedRoot();
    std::lock_guard lock(remembered.mutex);
    remembered.file = file;
    remembered.known = true;
    remembered.appFolderDirectory = PreferencesFile::stringValue(domain, appFolderDirectoryKey);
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
