#pragma once

#include "HUD/HUDStyleView.h"

// The default look: a capsule at the bottom centre, its lower edge 32 above the bottom of the
// 640 × 120 window, with a recording dot, a live waveform and a timer, or a line of status text.
class PillHUDView : public HUDStyleView {
    Q_OBJECT

public:
    explicit PillHUDView(QWidget* parent = nullptr);

protected:
    HUDCard* buildCard(const DictationState& state) override;
    QRect cardGeometry() const override;
};
