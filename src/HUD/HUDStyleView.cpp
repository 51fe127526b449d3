#include "HUD/HUDStyleView.h"

#include "HUD/AppearEffect.h"
#include "HUD/HUDCard.h"
#include "HUD/HUDStyle.h"
#include "UI/DS.h"
#include "UI/DSText.h"
#include "UI/SignalProgress.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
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

constexpr char entryScaleProperty[] = "hudEntryScale";

QList<QWidget*> contentOf(HUDCard* card) {
    return card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
}

// Puts a fresh effect on the widget, at the start of its way (0 entering, 1 leaving).
void attachEffect(QWidget* widget, double fromScale, double progress) {
    auto* effect = new AppearEffect(fromScale, widget);
    effect->setProgress(progress);
    widget->setGraphicsEffect(effect);
}

double entryScale(const QWidget* widget) {
    const QVariant scale = widget->property(entryScaleProperty);
    return scale.isValid() ? scale.toDouble() : 1.0;
}

QRectF between(const QRect& from, const QRect& to, double value) {
    const auto mix = [value](double a, double b) { return a + (b - a) * value; };
    return {mix(from.x(), to.x()), mix(from.y(), to.y()), mix(from.width(), to.width()),
            mix(from.height(), to.height())};
}

} // namespace

HUDStyleView::HUDStyleView(QWidget* parent) : QWidget(parent), m_transition(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] { refreshTimer(); });
    m_transition->setDuration(DS::Motion::state().durationMs);
    m_transition->setEasingCurve(DS::Motion::state().curve);
    m_transition->setStartValue(0.0);
    m_transition->setEndValue(1.0);
    connect(m_transition, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { stepTransition(value.toDouble()); });
    connect(m_transition, &QVariantAnimation::finished, this, &HUDStyleView::finishTransition);
}

void HUDStyleView::setEntryScale(QWidget* content, double scale) {
    content->setProperty(entryScaleProperty, scale);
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
    // A change still under way ends where it was going before the next one starts.
    finishTransition();
    HUDCard* old = m_card;
    const QRect from = old ? old->geometry() : QRect();
    m_card = nullptr;
    if (!key.isEmpty()) {
        m_card = buildCard(state);
        m_card->setParent(this);
        m_card->setGeometry(cardGeometry());
        m_card->show();
        refreshTimer();
    }
    // A view just built shows its first state at once: nothing was on screen to change from.
    if (m_hasShownState)
        beginTransition(old, from);
    m_hasShownState = true;
    update();
    Q_EMIT shapeChanged();
}

void HUDStyleView::beginTransition(HUDCard* old, const QRect& from) {
    m_to = m_card ? m_card->geometry() : QRect();
    m_from = m_to;
    if (old && m_card) {
        // The surface is drawn here while it changes size; both cards show only their content,
        // the leaving one above the entering one.
        m_morphing = true;
        m_from = from;
        old->setSurfaceVisible(false);
        m_card->setSurfaceVisible(false);
        old->raise();
        m_leaving = old;
        for (QWidget* part : contentOf(old)) {
            attachEffect(part, entryScale(part), 1);
            m_leavingParts << part;
        }
        for (QWidget* part : contentOf(m_card)) {
            attachEffect(part, entryScale(part), 0);
            m_entering << part;
        }
    } else if (m_card) {
        if (!cardFades())
            return;
        attachEffect(m_card, 1, 0);
        m_entering << m_card;
    } else if (old) {
        if (!cardFades()) {
            delete old;
            return;
        }
        m_leaving = old;
        attachEffect(old, 1, 1);
        m_leavingParts << old;
    } else {
        return;
    }
    m_value = 0;
    m_transition->start();
}

void HUDStyleView::stepTransition(double value) {
    m_value = value;
    for (const QPointer<QWidget>& part : m_entering)
        if (AppearEffect* effect = AppearEffect::of(part))
            effect->setProgress(value);
    for (const QPointer<QWidget>& part : m_leavingParts)
        if (AppearEffect* effect = AppearEffect::of(part))
            effect->setProgress(1 - value);
    update();
    if (m_morphing)
        Q_EMIT shapeChanged();
}

void HUDStyleView::finishTransition() {
    if (m_transition->state() != QAbstractAnimation::Stopped)
        m_transition->stop();
    for (const QPointer<QWidget>& part : m_entering)
        if (part)
            part->setGraphicsEffect(nullptr);
    m_entering.clear();
    m_leavingParts.clear();
    delete m_leaving;
    m_leaving = nullptr;
    m_value = 1;
    const bool morphed = m_morphing;
    m_morphing = false;
    if (m_card)
        m_card->setSurfaceVisible(true);
    update();
    if (morphed)
        Q_EMIT shapeChanged();
}

HUDCard* HUDStyleView::leavingCard() const {
    return m_leaving;
}

const HUDCard* HUDStyleView::shownCard() const {
    return m_card ? m_card : m_leaving.data();
}

QRectF HUDStyleView::surfaceRect() const {
    if (m_morphing)
        return between(m_from, m_to, m_value);
    const HUDCard* card = shownCard();
    return card ? QRectF(card->geometry()) : QRectF();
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
    if (m_card) {
        m_card->setGeometry(cardGeometry());
        m_to = m_card->geometry();
    }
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
    const HUDCard* card = shownCard();
    if (!card)
        return {};
    const QRectF box = surfaceRect();
    const double radius = card->radiusFor(box.height());
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

void HUDStyleView::resizeEvent(QResizeEvent*) {
    if (m_card) {
        m_card->setGeometry(cardGeometry());
        m_to = m_card->geometry();
    }
}

void HUDStyleView::paintEvent(QPaintEvent*) {
    const HUDCard* card = shownCard();
    if (!card)
        return;
    const QRectF box = surfaceRect();
    const double radius = card->radiusFor(box.height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const HUDCard::Shadow shadow = card->shadow();
    if (HUDCard::shadowsEnabled() && shadow.opacity > 0) {
        // A card that fades as a whole takes its shadow along.
        const AppearEffect* fading = AppearEffect::of(card);
        const double opacity = shadow.opacity * (fading ? fading->opacity() : 1.0);
        // A soft shadow from stacked, growing outlines whose alphas add up to the shadow's opacity,
        // only around the card: the card is translucent and must not show its own shadow through.
        painter.save();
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
            color.setAlphaF(static_cast<float>(opacity / layers));
            painter.setBrush(color);
            const QRectF grown = shadowBox.adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2);
            painter.drawRoundedRect(grown, radius + spread / 2, radius + spread / 2);
        }
        painter.restore();
    }
    if (m_morphing)
        HUDCard::paintSurface(painter, box, radius);
}
