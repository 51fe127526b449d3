#pragma once

#include <QString>

// Renders each kind of the coding agent's cards, and the stepper through a queue of three, light
// and dark, to "agent-<name>-<appearance>.png" in folder. Needs a QApplication on the offscreen
// platform and a throw-away HOME (the cards come from a real bridge and its inbox).
void renderAgentCards(const QString& folder);
