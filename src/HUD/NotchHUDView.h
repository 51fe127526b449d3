#pragma once

#include "HUD/HUDStyleView.h"
#include "UI/DS.h"

// The small look under the top edge of the screen: a 20-high capsule, 6 below the top of the
// window and 12 in from its sides, showing only a tiny waveform (whose colour tells the state) or
// a progress bar while a model loads. No text.
class NotchHUDView : public HUDStyleView {
    Q_OBJECT

public:
    explicit NotchHUDView(QWidget* parent = nullptr);

    // The bar colour of a state.
    static DS::Tint waveTint(const DictationState& state);

protected:
    HUDCard* buildCard(const DictationState& state) override;
    QRect cardGeometry() const override;
};
