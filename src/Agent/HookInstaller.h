#pragma once

#include "Support/Result.h"

#include <QString>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// Connects the application to the coding agent: adds hook groups naming the hook helper to the
// agent's user settings ("~/.claude/settings.json"), removes them, tells whether they are in
// place, and adds always-allow rules to a project's ".claude/settings.local.json". The groups of
// this application carry the marker "_corvalen": true; everything else in the files is kept.
// Main thread.
namespace HookInstaller {

using Json = nlohmann::json;

enum class Event { planAndQuestion, permission, finished, answeredElsewhere, sessionEnded };

QString rawValue(Event event);
const std::vector<Event>& allEvents();
// Installed ahead of the chosen events on every connect.
const std::vector<Event>& housekeeping();

enum class Failure { unreadable, malformed, noHelper };
CorvalenError error(Failure failure);

// "corvalen-agent-hook" beside the application's executable (a build folder), else in
// ../lib/corvalen (an installation), when it is there; the path has its links resolved.
std::optional<QString> helperPath();
// Tests name the helper they built (or one at an awkward path); nothing returns to the rule.
void overrideHelperPath(std::optional<QString> path);

std::filesystem::path settingsFile();
// "settings.json.bak-corvalen" beside it: the settings as they were before our first write.
std::filesystem::path settingsBackup();

Result<Json> read();

Json removed(const Json& settings);
// Fails (malformed) rather than replace a "hooks" value, or the list of an event we add to, that
// is not of the agent's form: that would lose what the user keeps there.
Result<Json> merged(const Json& settings, const QString& helper, const std::vector<Event>& events);
// The helper that our groups run (the command read back as one shell word), or nothing when
// none or several different ones are named.
std::optional<QString> registeredHelper(const Json& settings);

bool isConnected();
Result<void> connect(const std::vector<Event>& events);
Result<void> disconnect();
// Refuses (and writes nothing) when the project's ".claude" or its settings file is a symbolic
// link: unlike the user's own settings, the rule must stay inside the project.
Result<void> appendAlwaysRule(const QString& rule, const QString& projectFolder);

// The helper's path as the agent's shell command: unchanged when it holds only characters the
// shell passes through as they are, else single-quoted.
QString shellCommand(const QString& path);
// The one word a shell would make of a command (quotes and escapes removed), or nothing when the
// command is several words or holds anything the shell would expand.
std::optional<QString> shellWord(const QString& command);

} // namespace HookInstaller
