#pragma once

#include "App/ReadAloudService.h"

// ---------------------------------------------------------------------------------------------
// Stand-ins for the services the shell calls whose own code has not landed yet. Each one logs
// "<name>: not built yet" (once per name) and does nothing else; as each service lands, its line
// here is replaced by the real call and the stand-in removed.
// ---------------------------------------------------------------------------------------------
namespace Services {

// ReadAloud: never speaks, so it never runs its speaking-change callback; toggling only logs.
ReadAloudService& readAloud();
void refreshAgentPanel();          // AgentPanelController
void startAutomaticUpdateChecks(); // UpdateChecker
void checkForUpdates();            // UpdateChecker
void showWhatsNew();               // AuxWindows
void showAbout();                  // AuxWindows

} // namespace Services
