#include "Agent/AgentPanel.h"
