#include "HUD/HUDController.h"

#include "HUD/HUDCard.h"
#include "HUD/HUDRootView.h"
#include "HUD/HUDStyleView.h"
#include "HUD/OverlayPanel.h"
#include "Platform/WindowSystem.h"
#include "State/AppState.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"
#include "UI/DS.h"

#include <QCursor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVariantAnimation>
#include <QWindow>
#include <cmath>
#include <memory>

namespace {

std::unique_ptr<HUDController>& sharedInstance() {
    static std::unique_ptr<HUDController> instance;
    return instance;
}

// "0.0", "392.0", "0.45": the default decimal form, always with a fraction.
QString decimal(double value) {
    QString text = QString::number(value, 'g', 15);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString key(const char* name) {
    return QString::fromLatin1(name);
}

constexpr int riseOffset = 8;

} // namespace

HUDController& HUDController::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<HUDController>(AppState::shared());
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

QScreen* HUDController::screenUnderMouse() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    if (QScreen* primary = QGuiApplication::primaryScreen())
        return primary;
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

bool HUDController::isEnabled() {
    return PreferenceKeys::recordingViewEnabled();
}

HUDController::HUDController(AppState& appState)
    : m_appState(appState), m_panel(new RecordingPanel(QRect(0, 0, 300, 64))),
      m_root(new HUDRootView(appState, m_panel)), m_rise(new QVariantAnimation(this)),
      m_fade(new QVariantAnimation(this)) {
    m_panel->setWindowTitle(QStringLiteral("Corvalen HUD"));
    m_panel->installEventFilter(this);
    m_root->setGeometry(m_panel->rect());

    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(350);
    connect(&m_hideTimer, &QTimer::timeout, this, &HUDController::fadeOut);

    // A drag moves the window many times a second; store where it came to rest.
    m_remember.setSingleShot(true);
    m_remember.setInterval(150);
    connect(&m_remember, &QTimer::timeout, this, &HUDController::rememberPanelPlace);

    // A show is a reveal: 0.18 s, easing out.
    m_rise->setDuration(DS::Motion::reveal().durationMs);
    m_rise->setEasingCurve(DS::Motion::reveal().curve);
    m_rise->setStartValue(0.0);
    m_rise->setEndValue(1.0);
    connect(m_rise, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double progress = value.toDouble();
        m_panel->setWindowOpacity(progress);
        if (HUDStyles::current() != HUDStyle::notch)
            m_panel->move(m_target.x(),
                          m_target.y() + static_cast<int>(std::lround(riseOffset * (1 - progress))));
    });
    connect(m_rise, &QVariantAnimation::finished, this, [this] {
        m_panel->setWindowOpacity(1);
        if (HUDStyles::current() != HUDStyle::notch)
            m_panel->move(m_target.topLeft());
        rememberPanelPlace();
    });

    m_fade->setEasingCurve(QEasingCurve::InCubic);
    connect(m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { m_panel->setWindowOpacity(value.toDouble()); });

    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& changed) {
        if (changed == key(PreferenceKeys::hudStyleKey)) {
            if (m_panel->isVisible()) {
                configureForStyle();
                position();
            }
        } else if (changed == key(PreferenceKeys::hudAlwaysVisibleKey) ||
                   changed == key(PreferenceKeys::recordingViewEnabledKey)) {
            handle(m_appState.dictationState());
        }
    });
    connect(&m_appState, &AppState::dictationStateChanged, this, [this] { applyMask(); });
    // The card's shape changes size under the state motion; a masked window follows each step.
    connect(m_root, &HUDRootView::shapeChanged, this, [this] {
        if (m_masked)
            setMaskToShape();
    });
}

HUDController::~HUDController() {
    delete m_panel;
}

bool HUDController::isFading() const {
    return m_fade->state() == QAbstractAnimation::Running && m_fade->endValue().toDouble() == 0;
}

QSize HUDController::contentSize(HUDStyle style, int capsuleWidth) {
    switch (style) {
    case HUDStyle::panel:
        return {320, 150};
    case HUDStyle::notch:
        return {capsuleWidth + 32, 44};
    case HUDStyle::pill:
        break;
    }
    return {640, 120};
}

int HUDController::notchCapsuleWidth(std::optional<AuxiliaryAreas> areas) {
    if (!areas)
        return 120;
    const double width = (areas->screenWidth - areas->leftWidth - areas->rightWidth) * 0.6;
    return static_cast<int>(std::min(std::max(width, 96.0), 168.0));
}

HUDController::StoredOrigin HUDController::migrated(StoredOrigin stored) {
    if ((stored.x != 0 || stored.y != 0) && !stored.shifted320) {
        stored.x -= 10;
        stored.shifted320 = true;
    }
    return stored;
}

QPointF HUDController::origin(HUDStyle style, const QRectF& screen, const QRectF& vf, const QSizeF& size,
                              StoredOrigin stored) {
    const double w = size.width();
    const double h = size.height();
    switch (style) {
    case HUDStyle::panel:
        if (stored.x != 0 || stored.y != 0) {
            // Clamped so the whole panel lies inside the visible frame.
            return {std::min(std::max(stored.x, vf.left()), vf.left() + vf.width() - w),
                    std::min(std::max(stored.y, vf.top()), vf.top() + vf.height() - h)};
        }
        return {vf.center().x() - w / 2, vf.top() + vf.height() - 24 - h};
    case HUDStyle::notch:
        return {screen.center().x() - w / 2, vf.top()};
    case HUDStyle::pill:
        break;
    }
    return {vf.center().x() - w / 2, vf.top() + vf.height() - 4 - h};
}

void HUDController::configureForStyle() {
    const HUDStyle style = HUDStyles::current();
    // Linux screens report no camera housing, so the notch capsule keeps its plain width.
    const QSize target = contentSize(style, notchCapsuleWidth(std::nullopt));
    if (m_panel->size() != target)
        m_panel->resize(target);
    m_root->setGeometry(QRect(QPoint(0, 0), target));
    m_panel->setClickThrough(style != HUDStyle::panel);
    applyMask();
}

void HUDController::applyMask() {
    // Without a compositor the transparent parts would show as black: cut the window to its card.
    if (WindowSystem::shared().compositorActive()) {
        HUDCard::setShadowsEnabled(true);
        m_masked = false;
        m_panel->clearMask();
        return;
    }
    HUDCard::setShadowsEnabled(false);
    m_masked = true;
    setMaskToShape();
}

void HUDController::setMaskToShape() {
    const QRegion shape = m_root->styleView() ? m_root->styleView()->visibleShape() : QRegion();
    m_panel->setMask(shape.isEmpty() ? QRegion(0, 0, 1, 1) : shape);
}

void HUDController::position() {
    QScreen* screen = screenUnderMouse();
    if (!screen)
        return;
    const HUDStyle style = HUDStyles::current();
    Preferences& prefs = Preferences::standard();
    StoredOrigin stored{PreferenceKeys::recordingViewCoordinateX(),
                        PreferenceKeys::recordingViewCoordinateY(), PreferenceKeys::panelCoordsShifted320()};
    if (style == HUDStyle::panel) {
        const StoredOrigin moved = migrated(stored);
        if (moved.shifted320 != stored.shifted320) {
            prefs.set(key(PreferenceKeys::recordingViewCoordinateXKey), moved.x);
            prefs.set(key(PreferenceKeys::panelCoordsShifted320Key), true);
        }
        stored = moved;
    }
    const QPointF place =
        origin(style, screen->geometry(), screen->availableGeometry(), m_panel->size(), stored);
    m_panel->move(static_cast<int>(std::lround(place.x())), static_cast<int>(std::lround(place.y())));
}

void HUDController::handle(const DictationState& state) {
    if (!isEnabled()) {
        m_rise->stop();
        m_fade->stop();
        m_panel->hide();
        m_panel->setWindowOpacity(1);
        return;
    }
    m_hideTimer.stop();
    using Kind = DictationState::Kind;
    const bool alwaysVisible = PreferenceKeys::hudAlwaysVisible();
    switch (state.kind()) {
    case Kind::loadingModel:
    case Kind::recording:
        if (m_panel->isVisible() && alwaysVisible) {
            // The quiet indicator follows the pointer to its screen when a take starts.
            configureForStyle();
            position();
        }
        show();
        break;
    case Kind::transcribing:
    case Kind::postProcessing:
    case Kind::error:
        show();
        break;
    case Kind::pasted:
    case Kind::noSpeech:
        show();
        if (!alwaysVisible)
            m_hideTimer.start();
        break;
    case Kind::idle:
        if (alwaysVisible)
            show();
        else
            fadeOut();
        break;
    }
}

void HUDController::show() {
    ++m_showGeneration;
    if (m_panel->isVisible()) {
        m_panel->raise();
        if (m_fade->state() == QAbstractAnimation::Running || m_panel->windowOpacity() < 1) {
            m_fade->stop();
            m_fade->setDuration(100);
            m_fade->setEasingCurve(QEasingCurve::Linear);
            m_fade->setStartValue(m_panel->windowOpacity());
            m_fade->setEndValue(1.0);
            m_fade->start();
        }
        return;
    }
    configureForStyle();
    position();
    m_target = m_panel->geometry();
    if (HUDStyles::current() != HUDStyle::notch)
        m_panel->move(m_target.x(), m_target.y() + riseOffset);
    m_panel->setWindowOpacity(0);
    m_panel->show();
    m_panel->raise();
    m_rise->stop();
    m_rise->start();
    const int generation = m_showGeneration;
    QTimer::singleShot(300, this, [this, generation] { postShowCheck(generation); });
}

void HUDController::fadeOut() {
    if (!m_panel->isVisible())
        return;
    const int generation = m_showGeneration;
    m_rise->stop();
    m_fade->stop();
    m_fade->disconnect(this);
    connect(m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { m_panel->setWindowOpacity(value.toDouble()); });
    m_fade->setDuration(120);
    m_fade->setEasingCurve(QEasingCurve::InCubic);
    m_fade->setStartValue(m_panel->windowOpacity());
    m_fade->setEndValue(0.0);
    connect(
        m_fade, &QVariantAnimation::finished, this,
        [this, generation] {
            // A show during the fade raised the generation: the panel stays.
            if (generation == m_showGeneration && m_panel->windowOpacity() == 0) {
                m_panel->hide();
                m_panel->setWindowOpacity(1);
            }
        },
        Qt::SingleShotConnection);
    m_fade->start();
}

void HUDController::postShowCheck(int generation) {
    if (generation != m_showGeneration || !m_panel->isVisible() ||
        m_appState.dictationState().is(DictationState::Kind::idle))
        return;
    const QWindow* window = m_panel->windowHandle();
    const double alpha = m_panel->windowOpacity();
    if (window && window->isExposed() && alpha >= 1)
        return;
    const QRect frame = m_panel->geometry();
    QScreen* screen = m_panel->screen();
    CVLog::emit(
        QStringLiteral("hud: not on screen 300 ms after show — alpha %1, frame (%2, %3, %4, %5), screen %6")
            .arg(decimal(alpha), decimal(frame.x()), decimal(frame.y()), decimal(frame.width()),
                 decimal(frame.height()), screen ? screen->name() : QStringLiteral("none")),
        true);
}

void HUDController::prewarm() {
    // The first card with text would read the whole font configuration on the main thread, tenths
    // of a second with a fresh font cache, as a take starts. The font database may be read from
    // any thread, so it is read now, in the background.
    static const bool fontsRequested = [] {
        Async::utilityPool().start([] { (void)QFontDatabase::families(); });
        return true;
    }();
    (void)fontsRequested;
    if (m_panel->isVisible())
        return;
    m_root->rehearse();
    configureForStyle();
    position();
    m_panel->setWindowOpacity(0);
    if (WindowSystem::shared().compositorActive()) {
        m_panel->show();
        CVLog::emit(QStringLiteral("hud: window %1").arg(m_panel->winId()));
        m_panel->repaint();
        m_panel->hide();
    } else {
        // Mapping a window that cannot be transparent would flash it: render it without mapping.
        CVLog::emit(QStringLiteral("hud: window %1").arg(m_panel->winId()));
        m_panel->ensurePolished();
        QImage scratch(m_panel->size(), QImage::Format_ARGB32_Premultiplied);
        m_root->render(&scratch);
    }
    m_panel->setWindowOpacity(1);
}

void HUDController::rememberPanelPlace() {
    if (!m_panel->isVisible() || HUDStyles::current() != HUDStyle::panel)
        return;
    if (m_rise->state() == QAbstractAnimation::Running)
        return;
    Preferences& prefs = Preferences::standard();
    const QPoint place = m_panel->pos();
    if (PreferenceKeys::recordingViewCoordinateX() == place.x() &&
        PreferenceKeys::recordingViewCoordinateY() == place.y() && PreferenceKeys::panelCoordsShifted320())
        return;
    prefs.set(key(PreferenceKeys::recordingViewCoordinateXKey), double(place.x()));
    prefs.set(key(PreferenceKeys::recordingViewCoordinateYKey), double(place.y()));
    prefs.set(key(PreferenceKeys::panelCoordsShifted320Key), true);
}

bool HUDController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_panel)
        return false;
    if (event->type() == QEvent::Move && m_panel->isVisible() &&
        m_rise->state() != QAbstractAnimation::Running)
        m_remember.start();
    if (event->type() == QEvent::MouseButtonPress && HUDStyles::current() == HUDStyle::panel) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton && m_panel->windowHandle()) {
            m_panel->windowHandle()->startSystemMove();
            return true;
        }
    }
    return false;
}
