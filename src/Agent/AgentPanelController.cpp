#include "Agent/AgentPanelController.h"

#include "Agent/AgentBridge.h"
#include "Agent/AgentPanel.h"
#include "Agent/AgentPanelRootView.h"
#include "HUD/HUDCard.h"
#include "HUD/HUDController.h"
#include "Platform/WindowSystem.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"
#include "UI/DS.h"

#include <QEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVariantAnimation>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <memory>

namespace {

std::unique_ptr<AgentPanelController>& sharedInstance() {
    static std::unique_ptr<AgentPanelController> instance;
    return instance;
}

QString key(const char* name) {
    return QString::fromLatin1(name);
}

std::optional<QString> storedPlacement() {
    return Preferences::standard().stringValue(key(PreferenceKeys::agentPanelPlacementKey));
}

bool placementStored() {
    return Preferences::standard().contains(key(PreferenceKeys::agentPanelPlacementKey));
}

// The placement as stored: absent, a string, or (for a value of another type) an empty string,
// which counts as "any other value".
std::optional<QString> placementValue() {
    if (!placementStored())
        return std::nullopt;
    return storedPlacement().value_or(QString());
}

int whole(double value) {
    return static_cast<int>(std::lround(value));
}

} // namespace

AgentPanelController& AgentPanelController::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<AgentPanelController>(AgentBridge::shared());
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

AgentPanelController::AgentPanelController(AgentBridge& bridge)
    : m_bridge(bridge), m_panel(new AgentPanel(QRect(0, 0, panelWidth, 160))),
      m_root(new AgentPanelRootView(bridge, m_panel)), m_rise(new QVariantAnimation(this)),
      m_fadeIn(new QVariantAnimation(this)), m_fadeOut(new QVariantAnimation(this)) {
    m_panel->setWindowTitle(QStringLiteral("Corvalen Agent"));
    m_root->setGeometry(m_panel->rect());
    m_panel->installEventFilter(this);

    // The appearance: 8 points below its place and transparent, rising into place as it fades in.
    m_rise->setDuration(DS::Motion::reveal().durationMs);
    m_rise->setEasingCurve(DS::Motion::reveal().curve);
    m_rise->setStartValue(0.0);
    m_rise->setEndValue(1.0);
    connect(m_rise, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double progress = value.toDouble();
        m_panel->setWindowOpacity(progress);
        m_panel->move(m_target.x(), m_target.y() + whole(riseOffset * (1 - progress)));
    });
    connect(m_rise, &QVariantAnimation::finished, this, [this] {
        m_panel->setWindowOpacity(1);
        m_panel->move(m_target.topLeft());
        remember(m_target);
    });

    m_fadeIn->setDuration(100);
    m_fadeIn->setEndValue(1.0);
    connect(m_fadeIn, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { m_panel->setWindowOpacity(value.toDouble()); });

    m_fadeOut->setDuration(120);
    m_fadeOut->setEasingCurve(QEasingCurve::InCubic);
    m_fadeOut->setEndValue(0.0);
    connect(m_fadeOut, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { m_panel->setWindowOpacity(value.toDouble()); });
    connect(m_fadeOut, &QVariantAnimation::finished, this, [this] {
        // A request that came in meanwhile stopped this fade; one that came and went did not.
        if (m_bridge.pending().empty())
            m_panel->hide();
        m_panel->setWindowOpacity(1);
    });

    // A drag moves the window many times a second; store where it came to rest.
    m_remember.setSingleShot(true);
    m_remember.setInterval(150);
    connect(&m_remember, &QTimer::timeout, this, [this] {
        if (m_panel->isVisible() && m_rise->state() == QAbstractAnimation::Stopped)
            remember(m_panel->geometry());
    });

    // Stepping through the queue changes the card between refreshes: the height follows it.
    connect(m_root, &AgentPanelRootView::cardChanged, this, [this] {
        if (m_panel->isVisible())
            resize();
    });

    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& changed) {
        if (changed != key(PreferenceKeys::agentPanelPlacementKey))
            return;
        // A visible panel is not placed again; the new placement applies at the next appearance.
        QTimer::singleShot(0, this, [this] {
            if (m_panel->isVisible())
                refresh();
        });
    });
}

AgentPanelController::~AgentPanelController() {
    delete m_panel;
}

bool AgentPanelController::isFadingOut() const {
    return m_fadeOut->state() != QAbstractAnimation::Stopped;
}

bool AgentPanelController::isRememberedCorner(const std::optional<QString>& placement) {
    return !placement || *placement == QStringLiteral("corner");
}

int AgentPanelController::fittedHeight(int measured) {
    return std::clamp(measured, minimumHeight, maximumHeight);
}

QRect AgentPanelController::resized(const QRect& frame, int height, bool visible, bool keepBottomEdge) {
    if (visible && keepBottomEdge)
        return {frame.x(), frame.y() + frame.height() - height, frame.width(), height};
    return {frame.x(), frame.y(), frame.width(), height};
}

QPoint AgentPanelController::origin(const std::optional<QString>& placement,
                                    const std::optional<QString>& hudStyle, const QRect& screen,
                                    const QRect& v, const QSize& size, QPointF stored) {
    const double w = size.width();
    const double h = size.height();
    const double left = v.x();
    const double top = v.y();
    const double right = v.x() + v.width();
    const double bottom = v.y() + v.height();
    double x = 0;
    double y = 0; // the top edge
    if (placement == QStringLiteral("notch")) {
        const double gap = hudStyle == QStringLiteral("notch") ? 52 : 8;
        x = screen.x() + screen.width() / 2.0 - w / 2;
        y = top + gap;
    } else if (placement == QStringLiteral("center")) {
        x = left + v.width() / 2.0 - w / 2;
        y = top + v.height() / 2.0 - h / 2;
    } else if (stored.x() == 0 && stored.y() == 0) {
        x = right - w - 24;
        y = bottom - 24 - h;
    } else {
        x = stored.x();
        y = stored.y() - h;
    }
    // Inside the visible area; a panel larger than it keeps to its right and top edges.
    x = std::min(std::max(x, left), right - w);
    y = std::max(std::min(y, bottom - h), top);
    return {whole(x), whole(y)};
}

void AgentPanelController::refresh() {
    m_root->rebuild();
    if (m_bridge.pending().empty()) {
        hide();
        return;
    }
    resize();
    show();
}

void AgentPanelController::resize() {
    const int height = fittedHeight(m_root->heightForWidth(panelWidth));
    if (m_panel->height() != height) {
        const bool keepBottom = isRememberedCorner(placementValue());
        const bool visible = m_panel->isVisible();
        m_panel->setGeometry(resized(m_panel->geometry(), height, visible, keepBottom));
        if (m_rise->state() != QAbstractAnimation::Stopped)
            m_target = resized(m_target, height, true, keepBottom);
        m_root->setGeometry(0, 0, panelWidth, height);
    }
    applyMask();
}

void AgentPanelController::position() {
    QScreen* screen = HUDController::screenUnderMouse();
    if (!screen)
        return;
    const QPointF stored(PreferenceKeys::agentPanelX(), PreferenceKeys::agentPanelY());
    m_panel->move(origin(placementValue(),
                         Preferences::standard().stringValue(key(PreferenceKeys::hudStyleKey)),
                         screen->geometry(), screen->availableGeometry(), m_panel->size(), stored));
}

void AgentPanelController::show() {
    if (m_panel->isVisible()) {
        m_panel->raise();
        if (m_fadeOut->state() != QAbstractAnimation::Stopped || m_panel->windowOpacity() < 1) {
            m_fadeOut->stop();
            if (m_rise->state() == QAbstractAnimation::Stopped) {
                m_fadeIn->stop();
                m_fadeIn->setStartValue(m_panel->windowOpacity());
                m_fadeIn->start();
            }
        }
        return;
    }
    m_fadeOut->stop();
    m_fadeIn->stop();
    position();
    m_target = m_panel->geometry();
    m_panel->move(m_target.x(), m_target.y() + riseOffset);
    m_panel->setWindowOpacity(0);
    applyMask();
    m_panel->show();
    m_panel->raise();
    m_rise->stop();
    m_rise->start();
}

void AgentPanelController::hide() {
    if (!m_panel->isVisible())
        return;
    if (m_remember.isActive()) {
        // A drag that came to rest just before the answer.
        m_remember.stop();
        remember(m_panel->geometry());
    }
    if (m_rise->state() != QAbstractAnimation::Stopped) {
        // Answered before it came to rest (Escape, a spoken answer): where it was going is where
        // it stands, not the step of the rise it had reached.
        m_rise->stop();
        remember(m_target);
    }
    m_fadeIn->stop();
    if (!WindowSystem::shared().compositorActive()) {
        // Without a compositor a window cannot be translucent: it goes at once.
        m_panel->hide();
        m_panel->setWindowOpacity(1);
        return;
    }
    m_fadeOut->stop();
    m_fadeOut->setStartValue(m_panel->windowOpacity());
    m_fadeOut->start();
}

void AgentPanelController::remember(const QRect& frame) {
    if (!isRememberedCorner(placementValue()))
        return;
    // The left edge and the bottom edge: a card that grows keeps its bottom edge in the corner.
    const double x = frame.x();
    const double y = frame.y() + frame.height();
    if (PreferenceKeys::agentPanelX() == x && PreferenceKeys::agentPanelY() == y &&
        Preferences::standard().contains(key(PreferenceKeys::agentPanelXKey)))
        return;
    Preferences::standard().set(key(PreferenceKeys::agentPanelXKey), x);
    Preferences::standard().set(key(PreferenceKeys::agentPanelYKey), y);
}

void AgentPanelController::applyMask() {
    // Without a compositor the transparent margin would show as black: cut the window to its card.
    if (WindowSystem::shared().compositorActive()) {
        HUDCard::setShadowsEnabled(true);
        if (!m_panel->mask().isEmpty())
            m_panel->clearMask();
        return;
    }
    HUDCard::setShadowsEnabled(false);
    const QRegion shape = m_root->cardShape();
    const QRegion mask = shape.isEmpty() ? QRegion(0, 0, 1, 1) : shape;
    // Each change of the mask is a request to the X server; an unchanged card keeps its mask.
    if (m_panel->mask() != mask)
        m_panel->setMask(mask);
}

bool AgentPanelController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_panel)
        return false;
    switch (event->type()) {
    case QEvent::Move:
        // The rise is the panel's own motion; where it ends is stored when it ends.
        if (m_panel->isVisible() && m_rise->state() == QAbstractAnimation::Stopped)
            m_remember.start();
        break;
    case QEvent::Resize:
        m_root->setGeometry(m_panel->rect());
        break;
    case QEvent::MouseButtonPress: {
        // A press that no button, option or text took: on the card's background, it drags.
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton && m_panel->windowHandle()) {
            m_panel->windowHandle()->startSystemMove();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return false;
}
