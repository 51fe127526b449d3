#pragma once

#include <filesystem>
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

// Computed anew on every call from the "appFolderDirectory" in the preferences file, which the
// application always writes through at once, so both programs see the same value. Creates no
// folder.
std::filesystem::path dataRoot();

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
