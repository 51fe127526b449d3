#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// Where everything lives. The application and the hook helper must arrive at the same data
// folder, since files under its "agent" folder are the only channel between them; both use this
// one rule. Plain C++ (no Qt): the helper links it too. Safe from any thread.
namespace Paths {

inline constexpr const char* bundleIdentifier = "com.ostrevan.corvalen";
inline constexpr const char* appFolderDirectoryKey = "appFolderDirectory";

// $XDG_CONFIG_HOME/<domain>.json (default ~/.config): the file of one preferences domain.
std::filesystem::path preferencesFile(const std::string& domain = bundleIdentifier);

// $XDG_DATA_HOME (default ~/.local/share): what other desktops call Application Support.
std::filesystem::path applicationSupport();

// "Corvalen" inside the stored "appFolderDirectory", else inside applicationSupport(). An empty or
// relative stored path counts as not stored: it would resolve against whatever the working
// folder happens to be, and the two programs would part ways.
std::filesystem::path dataRootFor(const std::optional<std::string>& appFolderDirectory);

// From the "appFolderDirectory" in the preferences file, read once: every log line asks, and a
// read that failed for a moment must not send one file elsewhere. Afterwards the root changes only
// through rememberPreferences(), which the application calls from its watch on the file; the hook
// helper lives for one event and keeps its first read. A file that cannot be read or parsed at
// that first read gives the default root, the one the application also falls back to when it
// starts with such a file. Reads no file after the first call and creates no folder.
std::filesystem::path dataRoot();

// Hands over a domain just read from or written to that preferences file; a file other than
// preferencesFile() is ignored. Only good reads may come here: a failed one keeps the last root.
void rememberPreferences(const std::filesystem::path& file, const nlohmann::json& domain);

std::filesystem::path modesFolder();
std::filesystem::path settingsFolder();
std::filesystem::path recordingsFolder();
std::filesystem::path modelsFolder();
std::filesystem::path logsFolder();
std::filesystem::path agentFolder();
std::filesystem::path inboxFolder();
std::filesystem::path responsesFolder();

// Creates the data root and its eight folders; a folder that cannot be made is skipped silently
// and the others are still tried.
void ensureAll();

} // namespace Paths
