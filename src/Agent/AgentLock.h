#pragma once

#include <filesystem>
#include <optional>

// The bridge lock: an exclusive flock on the empty file "enabled" in the "agent" folder, held by
// the application while it answers hook events. The hook helper only probes it with a short
// shared lock. Plain C++ (no Qt): both programs link it. Safe from any thread.
namespace AgentLock {

// Takes the lock for the application: returns the open descriptor that holds it (close-on-exec,
// so no child process inherits the lock), or nothing when another process holds it or the file
// cannot be opened. A helper's probe holds a shared lock for an instant, so a refusal is retried
// for about a quarter of a second before it counts as another instance.
std::optional<int> acquire(const std::filesystem::path& agentFolder);
std::optional<int> acquire();

// Unlocks and closes a descriptor from acquire().
void release(int descriptor);

// Whether some process holds the exclusive lock at this moment. A missing or unreadable lock
// file counts as not held.
bool isHeld(const std::filesystem::path& agentFolder);
bool isHeld();

} // namespace AgentLock
