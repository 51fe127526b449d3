#pragma once

#include "HUD/HUDStyleView.h"

// The card look: 250 wide, centred in the 320 × 150 window (which the user can drag), with a
// larger waveform, the active mode's name and a timer.
class PanelHUDView : public HUDStyleView {
    Q_OBJECT

public:
    explicit PanelHUDView(QWidget* parent = nullptr);

    static constexpr int cardWidth = 250;

protected:
    HUDCard* buildCard(const DictationState& state) override;
    QRect cardGeometry() const override;
    // The card stays put as it comes and goes; only its content changes under the motion.
    bool cardFades() const override { return false; }
};
