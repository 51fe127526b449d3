#pragma once

#include "State/DictationState.h"

class LevelBuffer;

// ---------------------------------------------------------------------------------------------
// Stand-ins for the services the shell calls whose own code has not landed yet. Each one logs
// "<name>: not built yet" (once per name) and does nothing else; as each service lands, its line
// here is replaced by the real call and the stand-in removed.
// ---------------------------------------------------------------------------------------------
namespace Services {

void recoverFromANECrash();                       // ComputePolicy
void installHotkeys();                            // HotkeyManager
void warmUpDictation();                           // DictationController
void toggleDictation();                           // DictationController
void toggleReadAloud();                           // ReadAloud
bool isReadingAloud();                            // ReadAloud: never speaking until it exists
void reactWithSound(const DictationState& state); // SoundPlayer
void refreshAgentPanel(); // AgentPanelController
void startAutomaticUpdateChecks();                // UpdateChecker
void checkForUpdates();                           // UpdateChecker
void recoverDuckedVolume();                       // AudioDucker
void restoreDuckedVolume();                       // AudioDucker
void showWhatsNew();                              // AuxWindows
void showAbout();                                 // AuxWindows
// The recorder's level ring: the waveform reads it. Until the recorder exists it is an idle ring
// that only the test hooks push into.
LevelBuffer& recorderLevels();

} // namespace Services
