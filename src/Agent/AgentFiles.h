#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

// The files through which the application and the hook helper meet, under the data folder's
// "agent" folder: "inbox" holds one request per hook event, "responses" its answer, both named by
// the event's ID plus ".json". Plain C++ (no Qt): the helper links it. Safe from any thread.
namespace AgentFiles {

// The helper's timings. The bridge keeps its own yield deadline below the backstop, so that
// every answer it writes still has a reader.
inline constexpr std::chrono::seconds helperBackstop{120};
inline constexpr std::chrono::microseconds helperPollInterval{50'000};
inline constexpr std::chrono::seconds helperLivenessInterval{1};

// A fresh random (version 4) UUID in canonical upper-case form, 36 characters.
std::string newRequestId();

// Whether name is a canonical UUID (either case) followed by ".json": the only names either
// side reads. Temporary files of atomic writes, and anything else dropped in, are not.
bool isRequestFileName(std::string_view name);

// The ID of such a name, without ".json".
std::string requestIdOf(std::string_view name);

std::filesystem::path requestFile(const std::filesystem::path& agentFolder, const std::string& id);
std::filesystem::path responseFile(const std::filesystem::path& agentFolder, const std::string& id);

// Creates "agent", "inbox" and "responses" (with intermediate folders) readable by the user only,
// and takes group and other access away from any of the three that already exist: the hook
// events carry commands and file contents of the user's projects. Failures are ignored.
void ensurePrivateFolders(const std::filesystem::path& agentFolder);

} // namespace AgentFiles
