#include "HUD/HUDStyleView.h"

#include "HUD/HUDCard.h"
#include "HUD/HUDStyle.h"
#include "UI/DSText.h"
#include "UI/SignalProgress.h"

#include <QPainter>
#include <QPainterPath>
#include <chrono>

namespace {

// Rebuild when the animation key changes, and when a loading state switches between a download
// (determinate bar) and preparation (sweeping bar).
QString contentKey(const DictationState& state, bool alwaysVisible) {
    if (state.is(DictationState::Kind::idle) && !alwaysVisible)
        return QString();
    QString key = HUDStyles::stateKey(state);
    if (state.is(DictationState::Kind::loadingModel))
        key += state.progress() ? QStringLiteral("/download") : QStringLiteral("/prepare");
    return key;
}

} // namespace

HUDStyleView::HUDStyleView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] { refreshTimer(); });
}

void HUDStyleView::setState(const DictationState& state, bool alwaysVisible) {
    m_state = state;
    m_alwaysVisible = alwaysVisible;
    const QString key = contentKey(state, alwaysVisible);
    if (key == m_contentKey && m_card) {
        updateCard(state);
        refreshTimer();
        return;
    }
    m_contentKey = key;
    m_tick.stop();
    m_timer.clear();
    m_progress = nullptr;
    m_text = nullptr;
    delete m_card;
    m_card = nullptr;
    if (!key.isEmpty()) {
        m_card = buildCard(state);
        m_card->setParent(this);
        m_card->setGeometry(cardGeometry());
        m_card->show();
        refreshTimer();
    }
    update();
}

void HUDStyleView::updateCard(const DictationState& state) {
    using Kind = DictationState::Kind;
    if (state.is(Kind::loadingModel)) {
        if (m_progress)
            m_progress->setFraction(state.progress());
        if (m_text && state.progress())
            m_text->setText(HUDStyles::downloadText(*state.progress()));
    } else if ((state.is(Kind::transcribing) || state.is(Kind::postProcessing)) && m_text) {
        m_text->setText(processingText(state));
    } else if (state.is(Kind::error) && m_text) {
        m_text->setText(state.message());
    }
    if (m_card)
        m_card->setGeometry(cardGeometry());
}

QString HUDStyleView::processingText(const DictationState& state) {
    return state.is(DictationState::Kind::postProcessing) ? QStringLiteral("Formatting…")
                                                          : QStringLiteral("Writing it down…");
}

void HUDStyleView::trackTimer(DSText* timer) {
    m_timer = timer;
    m_tick.start();
}

void HUDStyleView::refreshTimer() {
    if (!m_timer || !m_state.is(DictationState::Kind::recording))
        return;
    const auto elapsed = DictationState::Clock::now() - m_state.started();
    m_timer->setText(HUDStyles::timerText(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
}

QRegion HUDStyleView::visibleShape() const {
    if (!m_card)
        return {};
    const QRect box = m_card->geometry();
    QPainterPath path;
    const double radius = m_card->cornerRadius();
    path.addRoundedRect(QRectF(box), radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

void HUDStyleView::resizeEvent(QResizeEvent*) {
    if (m_card)
        m_card->setGeometry(cardGeometry());
}

void HUDStyleView::paintEvent(QPaintEvent*) {
    if (!m_card || !HUDCard::shadowsEnabled())
        return;
    const HUDCard::Shadow shadow = m_card->shadow();
    if (shadow.opacity <= 0)
        return;
    // A soft shadow from stacked, growing outlines whose alphas add up to the shadow's opacity.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Only around the card: the card is translucent and must not show its own shadow through.
    QPainterPath outside;
    outside.addRect(QRectF(rect()));
    QPainterPath cardShape;
    cardShape.addRoundedRect(QRectF(m_card->geometry()), m_card->cornerRadius(), m_card->cornerRadius());
    painter.setClipPath(outside.subtracted(cardShape));
    const QRectF box = QRectF(m_card->geometry()).translated(0, shadow.offsetY);
    const int layers = 8;
    for (int layer = layers; layer >= 1; --layer) {
        const double spread = shadow.radius * layer / layers;
        QColor color(0, 0, 0);
        color.setAlphaF(static_cast<float>(shadow.opacity / layers));
        painter.setBrush(color);
        const QRectF grown = box.adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2);
        const double radius = m_card->cornerRadius() + spread / 2;
        painter.drawRoundedRect(grown, radius, radius);
    }
}
