#pragma once

#include <chrono>
#include <cstddef>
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

// What the application reads of a request file. The agent's events are small and shallow; a file
// beyond either limit is no event of the agent's, and a value nested without end would take the
// main thread's stack with it when it is copied or written out.
inline constexpr size_t requestSizeLimit = 4 * 1024 * 1024;
inline constexpr size_t requestDepthLimit = 64;

// A fresh random (version 4) UUID in canonical upper-case form, 36 characters.
std::string newRequestId();

// Whether name is a canonical UUID (either case) followed by ".json": the only names either
// side reads. Temporary files of atomic writes, and anything else dropped in, are not.
bool isRequestFileName(std::string_view name);

// The ID of such a name, without ".json".
std::string requestIdOf(std::string_view name);

// Whether the arrays and objects of a JSON text nest more than limit levels deep (a top-level
// object is one level), told from the brackets outside strings without building anything. Exact
// for valid JSON; for anything else the answer is of no weight, since a parser refuses it anyway.
bool nestsDeeperThan(std::string_view json, size_t limit);

std::filesystem::path requestFile(const std::filesystem::path& agentFolder, const std::string& id);
std::filesystem::path responseFile(const std::filesystem::path& agentFolder, const std::string& id);

// Creates "agent", "inbox" and "responses" (with intermediate folders) readable by the user only,
// and takes group and other access away from any of the three that already exist: the hook
// events carry commands and file contents of the user's projects. Failures are ignored.
void ensurePrivateFolders(const std::filesystem::path& agentFolder);

} // namespace AgentFiles
