#include "HUD/NotchHUDView.h"

#include "HUD/HUDCard.h"
#include "HUD/WaveformView.h"
#include "UI/SignalProgress.h"

#include <QHBoxLayout>

NotchHUDView::NotchHUDView(QWidget* parent) : HUDStyleView(parent) {}

DS::Tint NotchHUDView::waveTint(const DictationState& state) {
    using Kind = DictationState::Kind;
    switch (state.kind()) {
    case Kind::recording:
        return {DS::signalA, 1};
    case Kind::error:
        return {DS::danger, 1};
    case Kind::transcribing:
    case Kind::postProcessing:
        return {DS::ink2, 1};
    case Kind::pasted:
        return {DS::ok, 1};
    default:
        return {DS::ink3, 0.45f};
    }
}

HUDCard* NotchHUDView::buildCard(const DictationState& state) {
    auto* card = new HUDCard(-1, {0, 0, 0});
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    if (state.is(DictationState::Kind::loadingModel)) {
        m_progress = new SignalProgress(card);
        m_progress->setFixedWidth(64);
        m_progress->setFraction(state.progress());
        row->addWidget(m_progress, 0, Qt::AlignCenter);
    } else {
        row->setContentsMargins(10, 0, 10, 0);
        const bool recording = state.is(DictationState::Kind::recording);
        auto* wave = new WaveformView(waveTint(state), recording ? std::optional(DS::signalB) : std::nullopt,
                                      16, state.is(DictationState::Kind::idle), card);
        wave->setFixedHeight(10);
        row->addWidget(wave);
    }
    return card;
}

QRect NotchHUDView::cardGeometry() const {
    return {12, 6, std::max(width() - 24, 0), 20};
}
