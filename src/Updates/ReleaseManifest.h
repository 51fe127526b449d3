#pragma once

#include "Support/Result.h"

#include <filesystem>
#include <optional>
#include <string>

// "release.json" at the top of a release folder: {"version", "build", "kind"}. It marks a folder
// made by scripts/release, which is the only install that replaces itself, and names the version
// a downloaded folder holds. Plain C++; any thread.
struct ReleaseManifest {
    std::string version;
    std::string build;
    std::string kind;

    static constexpr char fileName[] = "release.json";

    // The manifest of the folder; none when the file is missing, unreadable or of another shape
    // (a "version" that is not a string).
    static std::optional<ReleaseManifest> read(const std::filesystem::path& folder);

    // The downloaded folder must hold exactly the announced version: "The download has no version
    // number." without a readable version, else "The download is F, not the announced E." when
    // they differ or nothing was announced.
    static Result<void> checkVersion(const std::filesystem::path& folder, const std::string& expected);
};
