#pragma once

// The take folders under "recordings" as the tests read them.

#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace TakeFiles {

// Every take folder, oldest first.
inline std::vector<std::filesystem::path> folders() {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Paths::recordingsFolder(), error))
        found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

inline RecordingMeta readMeta(const std::filesystem::path& folder) {
    return RecordingMeta::fromJson(nlohmann::json::parse(readText(folder / "meta.json")));
}

} // namespace TakeFiles
