#pragma once

#include "HUD/OverlayPanel.h"

// The coding agent's card window. Unlike the recording pill it takes clicks (and so is managed
// by the window manager, which lets a press on the card's background drag it), but like every
// overlay it never takes the keyboard focus from the terminal the user types into.
class AgentPanel : public OverlayPanel {
    Q_OBJECT

public:
    using OverlayPanel::OverlayPanel;
};
