#include "HUD/PanelHUDView.h"

#include "HUD/HUDCard.h"
#include "HUD/HUDStyle.h"
#include "HUD/WaveformView.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "UI/DSText.h"
#include "UI/SignalProgress.h"
#include "UI/SymbolView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

constexpr int padding = 14;

DSText* caption(QWidget* parent, const QString& value, DS::Color color) {
    auto* label = new DSText(parent);
    label->setStyle(DS::Text::caption);
    label->setColor({color, 1});
    label->setText(value);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    return label;
}

// A symbol beside a text, centred as one label.
QWidget* symbolLabel(QWidget* parent, const QString& symbol, DS::Color symbolColor, DSText* label) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addStretch();
    row->addWidget(new SymbolView(symbol, 13, symbolColor, box), 0, Qt::AlignTop);
    label->setParent(box);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(label);
    row->addStretch();
    return box;
}

QString activeModeName() {
    const Mode* mode = Store::shared().mode(AppState::shared().activeModeKey());
    return mode ? mode->name : Mode::defaultVoice().name;
}

} // namespace

PanelHUDView::PanelHUDView(QWidget* parent) : HUDStyleView(parent) {}

HUDCard* PanelHUDView::buildCard(const DictationState& state) {
    using Kind = DictationState::Kind;
    auto* card = new HUDCard(13, {0.22, 12, 4});
    auto* column = new QVBoxLayout(card);
    column->setSpacing(8);
    column->setContentsMargins(padding, padding, padding, padding);
    switch (state.kind()) {
    case Kind::loadingModel:
        m_progress = new SignalProgress(card);
        m_progress->setFraction(state.progress());
        m_text = caption(card,
                         state.progress() ? HUDStyles::downloadText(*state.progress())
                                          : QStringLiteral("Optimizing — first run only (Esc to cancel)"),
                         DS::ink2);
        column->addWidget(m_progress);
        column->addWidget(m_text);
        break;
    case Kind::recording: {
        auto* wave = new WaveformView({DS::signalA, 1}, DS::signalB, 44, false, card);
        wave->setFixedHeight(28);
        column->addWidget(wave);
        auto* row = new QHBoxLayout();
        auto* mode = new DSText(card);
        mode->setLabelLook(DS::ink3);
        mode->setText(activeModeName());
        auto* timer = new DSText(card);
        timer->setStyle({11, QFont::DemiBold, DS::FontDesign::monospaced});
        timer->setColor({DS::ink, 1});
        timer->setText(HUDStyles::timerText(0));
        row->addWidget(mode);
        row->addStretch();
        row->addWidget(timer);
        column->addLayout(row);
        trackTimer(timer);
        break;
    }
    case Kind::transcribing:
    case Kind::postProcessing:
        m_progress = new SignalProgress(card);
        m_text = caption(card, processingText(state), DS::ink2);
        column->addWidget(m_progress);
        column->addWidget(m_text);
        break;
    case Kind::pasted: {
        auto* check = new SymbolView(QStringLiteral("checkmark.circle.fill"), 16, DS::ok, card);
        setEntryScale(check, checkEntryScale);
        column->addWidget(check, 0, Qt::AlignHCenter);
        break;
    }
    case Kind::noSpeech:
        column->addWidget(symbolLabel(card, QStringLiteral("ear.badge.waveform"), DS::ink2,
                                      caption(nullptr, QStringLiteral("Didn't catch that"), DS::ink2)));
        break;
    case Kind::error: {
        m_text = caption(nullptr, state.message(), DS::ink);
        m_text->setMaxLines(2);
        m_text->setMaxWidth(cardWidth - 2 * padding - 13 - 6);
        column->addWidget(
            symbolLabel(card, QStringLiteral("exclamationmark.triangle.fill"), DS::danger, m_text));
        break;
    }
    case Kind::idle: {
        auto* wave = new WaveformView({DS::ink3, 0.45f}, std::nullopt, 44, true, card);
        wave->setFixedHeight(28);
        column->addWidget(wave);
        break;
    }
    }
    return card;
}

QRect PanelHUDView::cardGeometry() const {
    if (!card())
        return {};
    const QLayout* layout = card()->layout();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(cardWidth)
                                                   : layout->totalSizeHint().height();
    return {(width() - cardWidth) / 2, (this->height() - height) / 2, cardWidth, height};
}
