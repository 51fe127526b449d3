#pragma once

#include "Support/Result.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The on-disk form of one preferences domain: a single JSON object whose keys are the preference
// keys. Plain C++ so that the hook helper reads the application's domain by the same rule.
namespace PreferencesFile {

struct Contents {
    enum class Status {
        ok,        // the file holds a JSON object: that is the domain
        missing,   // no file, or an empty one: the domain is empty
        malformed, // the file is there but is not one JSON object
        unreadable // the file is there but could not be read (errno in `error`)
    };
    Status status = Status::missing;
    // The stored object; an empty object unless the status is ok.
    nlohmann::json domain = nlohmann::json::object();
    int error = 0;

    // Whether the domain is what the file holds, so readers may rely on it.
    bool isGood() const { return status == Status::ok || status == Status::missing; }
};

Contents read(const std::filesystem::path& file);

// The string stored under key, or nothing when the key is absent or holds another type.
std::optional<std::string> stringValue(const nlohmann::json& domain, const std::string& key);

// Writes the whole domain atomically, pretty-printed with sorted keys.
Result<void> write(const std::filesystem::path& file, const nlohmann::json& domain);

} // namespace PreferencesFile
