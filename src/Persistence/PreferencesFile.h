#pragma once

#include "Support/Result.h"

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// The on-disk form of one preferences domain: a single JSON object whose keys are the preference
// keys. Plain C++ so that the hook helper reads the application's domain by the same rule.
namespace PreferencesFile {

// The stored object; an empty object when the file is missing, unreadable or not an object.
nlohmann::json read(const std::filesystem::path& file);

// The string stored under key, or nothing when the key is absent or holds another type.
std::optional<std::string> stringValue(const nlohmann::json& domain, const std::string& key);

// Writes the whole domain atomically, pretty-printed with sorted keys.
Result<void> write(const std::filesystem::path& file, const nlohmann::json& domain);

} // namespace PreferencesFile
