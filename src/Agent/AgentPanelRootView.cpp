#include "Agent/AgentPanelRootView.h"

#include "Agent/AgentBridge.h"
#include "Agent/AgentCardView.h"
#include "HUD/AppearEffect.h"
#include "HUD/HUDCard.h"
#include "UI/DS.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <set>

namespace {
// The card's margin inside the panel: above and below only; at the sides the card is the panel.
constexpr int outerMargin = 8;
} // namespace

AgentPanelRootView::AgentPanelRootView(AgentBridge& bridge, QWidget* parent)
    : QWidget(parent), m_bridge(bridge) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

AgentCardView* AgentPanelRootView::card() const {
    return m_card;
}

void AgentPanelRootView::rebuild() {
    const auto& pending = m_bridge.pending();
    // The step counts from the newest end; a change of the queue keeps that distance where it can.
    if (m_seenQueue && pending.size() != m_count)
        m_stepsBack = std::min(m_stepsBack, std::max(static_cast<int>(pending.size()) - 1, 0));
    m_seenQueue = true;
    m_count = pending.size();

    std::set<QString> waiting;
    for (const AgentRequest& request : pending)
        waiting.insert(request.id);
    std::erase_if(m_choices, [&](const auto& entry) { return !waiting.contains(entry.first); });
    showCard(false);
}

void AgentPanelRootView::step(int stepsBack) {
    m_stepsBack = stepsBack;
    showCard(false);
    Q_EMIT cardChanged();
}

void AgentPanelRootView::showCard(bool force) {
    const auto& pending = m_bridge.pending();
    const int total = static_cast<int>(pending.size());
    if (total == 0) {
        if (m_card) {
            // Hidden now, deleted later: the click that answered it may still be on the stack.
            m_card->hide();
            m_card->deleteLater();
            m_card = nullptr;
        }
        m_shownId.clear();
        update();
        return;
    }
    const AgentRequest& request = pending[static_cast<size_t>(total - 1 - std::min(m_stepsBack, total - 1))];
    if (!force && m_card && request.id == m_shownId) {
        m_card->setPosition(m_stepsBack, total);
        return;
    }
    const bool replacing = m_card != nullptr;
    if (m_card) {
        m_card->hide();
        m_card->deleteLater();
    }
    m_shownId = request.id;
    m_card = new AgentCardView(request, m_stepsBack, total, m_bridge, m_choices[request.id], this);
    connect(m_card, &AgentCardView::stepRequested, this, &AgentPanelRootView::step);
    m_card->setGeometry(0, outerMargin, width(), m_card->heightForWidth(width()));
    if (replacing)
        fadeIn(m_card);
    m_card->show();
    update();
}

void AgentPanelRootView::fadeIn(AgentCardView* card) {
    // Another request in place of the one shown: it fades in with the state motion. The effect
    // goes when it is done, so scrolling and selecting draw the card directly.
    auto* effect = new AppearEffect(1.0, card);
    effect->setProgress(0);
    card->setGraphicsEffect(effect);
    auto* motion = new QVariantAnimation(card);
    motion->setDuration(DS::Motion::state().durationMs);
    motion->setEasingCurve(DS::Motion::state().curve);
    motion->setStartValue(0.0);
    motion->setEndValue(1.0);
    // Only the animation's own steps touch the card: its last step removes the effect. (A card
    // deleted mid-way deletes the animation with it, which must not reach a dying card.)
    connect(motion, &QVariantAnimation::valueChanged, effect,
            [this, card, motion, effect](const QVariant& value) {
                if (motion->currentTime() >= motion->duration())
                    card->setGraphicsEffect(nullptr);
                else
                    effect->setProgress(value.toDouble());
                update(); // the shadow fades with the card
            });
    motion->start(QAbstractAnimation::DeleteWhenStopped);
}

int AgentPanelRootView::heightForWidth(int width) const {
    if (!m_card)
        return 1;
    return m_card->heightForWidth(width) + 2 * outerMargin;
}

QRegion AgentPanelRootView::cardShape() const {
    if (!m_card)
        return {};
    const QRectF box = m_card->geometry();
    QPainterPath path;
    path.addRoundedRect(box, m_card->cornerRadius(), m_card->cornerRadius());
    return QRegion(path.toFillPolygon().toPolygon());
}

void AgentPanelRootView::resizeEvent(QResizeEvent*) {
    if (m_card)
        m_card->setGeometry(0, outerMargin, width(), std::max(height() - 2 * outerMargin, 0));
}

void AgentPanelRootView::paintEvent(QPaintEvent*) {
    if (!m_card || !HUDCard::shadowsEnabled())
        return;
    HUDCard::Shadow shadow = m_card->shadow();
    if (const AppearEffect* fading = AppearEffect::of(m_card))
        shadow.opacity *= fading->opacity();
    const QRectF box = m_card->geometry();
    const double radius = m_card->cornerRadius();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A soft shadow from stacked, growing outlines, only outside the card: the card is
    // translucent and must not show its own shadow through.
    QPainterPath outside;
    outside.addRect(QRectF(rect()));
    QPainterPath cardShape;
    cardShape.addRoundedRect(box, radius, radius);
    painter.setClipPath(outside.subtracted(cardShape));
    painter.setPen(Qt::NoPen);
    const QRectF shadowBox = box.translated(0, shadow.offsetY);
    const int layers = 8;
    for (int layer = layers; layer >= 1; --layer) {
        const double spread = shadow.radius * layer / layers;
        QColor color(0, 0, 0);
        color.setAlphaF(static_cast<float>(shadow.opacity / layers));
        painter.setBrush(color);
        const QRectF grown = shadowBox.adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2);
        painter.drawRoundedRect(grown, radius + spread / 2, radius + spread / 2);
    }
}
