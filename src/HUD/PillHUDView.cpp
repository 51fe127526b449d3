#include "HUD/PillHUDView.h"

#include "HUD/HUDCard.h"
#include "HUD/HUDStyle.h"
#include "HUD/RecordingDot.h"
#include "HUD/WaveformView.h"
#include "UI/DSText.h"
#include "UI/SignalProgress.h"
#include "UI/SymbolView.h"

#include <QHBoxLayout>

namespace {

DSText* text(QWidget* parent, const QString& value, DS::TextStyle style, DS::Color color) {
    auto* label = new DSText(parent);
    label->setStyle(style);
    label->setColor({color, 1});
    label->setText(value);
    return label;
}

WaveformView* pillWave(QWidget* parent) {
    auto* wave = new WaveformView({DS::signalA, 1}, DS::signalB, 40, false, parent);
    wave->setFixedSize(150, 24);
    return wave;
}

} // namespace

PillHUDView::PillHUDView(QWidget* parent) : HUDStyleView(parent) {}

HUDCard* PillHUDView::buildCard(const DictationState& state) {
    using Kind = DictationState::Kind;
    auto* card = new HUDCard(-1, {0.22, 14, 5});
    auto* row = new QHBoxLayout(card);
    row->setSpacing(12);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSizeConstraint(QLayout::SetFixedSize);
    switch (state.kind()) {
    case Kind::loadingModel:
        m_progress = new SignalProgress(card);
        if (state.progress()) {
            m_progress->setFixedWidth(90);
            m_progress->setFraction(state.progress());
            m_text = text(card, HUDStyles::downloadText(*state.progress()), DS::Text::bodyS, DS::ink2);
        } else {
            m_progress->setFixedWidth(60);
            m_text =
                text(card, QStringLiteral("Optimizing for this computer — first run only (Esc to cancel)"),
                     DS::Text::bodyS, DS::ink2);
            m_text->setMaxLines(2);
            m_text->setMaxWidth(280);
        }
        row->addWidget(m_progress);
        row->addWidget(m_text);
        break;
    case Kind::recording: {
        row->addWidget(new RecordingDot(card));
        WaveformView* wave = pillWave(card);
        setEntryScale(wave, recordingWaveEntryScale);
        row->addWidget(wave);
        auto* timer =
            text(card, HUDStyles::timerText(0), {12, QFont::DemiBold, DS::FontDesign::monospaced}, DS::ink);
        row->addWidget(timer);
        trackTimer(timer);
        break;
    }
    case Kind::transcribing:
    case Kind::postProcessing:
        row->addWidget(pillWave(card));
        m_text = text(card, processingText(state), DS::Text::bodyS, DS::ink2);
        row->addWidget(m_text);
        break;
    case Kind::pasted: {
        auto* check = new SymbolView(QStringLiteral("checkmark.circle.fill"), 14, DS::ok, card);
        setEntryScale(check, checkEntryScale);
        row->addWidget(check);
        row->addWidget(
            text(card, QStringLiteral("Pasted"), {13, QFont::DemiBold, DS::FontDesign::standard}, DS::ok));
        break;
    }
    case Kind::noSpeech:
        row->addWidget(new SymbolView(QStringLiteral("ear.badge.waveform"), 13, DS::ink2, card));
        row->addWidget(text(card, QStringLiteral("Didn't catch that"), DS::Text::bodyS, DS::ink2));
        break;
    case Kind::error:
        row->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 13, DS::danger, card));
        m_text = text(card, state.message(), DS::Text::bodyS, DS::ink);
        m_text->setMaxLines(2);
        m_text->setMaxWidth(300);
        row->addWidget(m_text);
        break;
    case Kind::idle: {
        auto* wave = new WaveformView({DS::ink3, 0.45f}, std::nullopt, 40, true, card);
        wave->setFixedSize(150, 24);
        row->addWidget(wave);
        break;
    }
    }
    return card;
}

QRect PillHUDView::cardGeometry() const {
    if (!card())
        return {};
    card()->adjustSize();
    const QSize size = card()->sizeHint();
    return {(width() - size.width()) / 2, height() - 32 - size.height(), size.width(), size.height()};
}
