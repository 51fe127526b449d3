#pragma once

#include "Engine/ReadAloudService.h"

// ---------------------------------------------------------------------------------------------
// Stand-ins for the services the shell calls whose own code has not landed yet. Each one logs
// "<name>: not built yet" (once per name) and does nothing else; as each service lands, its line
// here is replaced by the real call and the stand-in removed.
// ---------------------------------------------------------------------------------------------
#include <QString>
#include <qcoro/qcorotask.h>

class QWidget;

namespace Services {

// Logs "<name>: not built yet", once per name, for a view or service whose code comes later.
void notBuiltYet(const QString& name);

// The read-aloud controller (ReadAloud::shared()).
ReadAloudService& readAloud();
// The agent panel's refresh (AgentPanelController::shared().refresh()), real: the bridge and the
// Settings page call it by this name.
void refreshAgentPanel();

} // namespace Services
